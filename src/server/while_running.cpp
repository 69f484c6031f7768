// What a host changes while the server runs: it stops taking new clients
// while the connected ones go on (a draining stop), or it has the TLS
// identity read again (a renewed certificate) for the connections to come.
#include "errors/control_errors.h"
#include "ovt/text.h"
#include "server/smtp_server.h"

namespace ovt::server {

HRESULT SmtpServer::StopAccepting() {
    if (!started_) return S_OK;
    // As in Stop: the listener goes with the clients of its backlog, and so
    // do the clients whose balancer header is still awaited; the users stay.
    listen_.reset();
    listen_ = std::unique_ptr<net::ListenSocket>(
        new net::ListenSocket(static_cast<net::ListenSocketOwner*>(this)));
    admissions_.clear();
    return S_OK;
}

std::unique_ptr<net::tls::TlsContext> SmtpServer::LoadTlsContext(std::string& error) const {
    const net::tls::TlsOptions options{
        WideToNarrow(extended_.tlsGroups), WideToNarrow(extended_.tlsCiphers),
        WideToNarrow(extended_.tlsCipherSuites), WideToNarrow(extended_.tlsMinVersion)};
    return net::tls::TlsContext::Load(WideToNarrow(extended_.tlsCertificateFile),
                                      WideToNarrow(extended_.tlsKeyFile), error, options);
}

HRESULT SmtpServer::ReloadTls() {
    if (extended_.tlsMode == TlsNone) return S_OK;
    std::string error;
    std::unique_ptr<net::tls::TlsContext> context = LoadTlsContext(error);
    if (!context) return errors::ReportError(errors::kErrorTlsIdentity, error.c_str());
    // A connection holds its own reference on the context it was made from,
    // so the old one may go while such connections are still open.
    tlsContext_ = std::move(context);
    PublishTlsContext();  // what the sessions read when they begin TLS
    return S_OK;
}

}  // namespace ovt::server
