// STARTTLS and implicit TLS: the switch of the session's connection to an
// encrypted transport, and what the session forgets with it.
#include <memory>
#include <string>
#include <utility>

#include "net/tls/tls_transport.h"
#include "ovt/text.h"
#include "smtp/command_table.h"
#include "smtp/session.h"

namespace ovt::smtp {

namespace {

const std::u16string kNoTls;  // what a connection without TLS reports

}  // namespace

bool Session::AuthAllowedHere() const {
    if (secure_ || !TlsConfigured()) return true;
    return settings_->allowInsecureAuth;
}

const std::u16string& Session::tls_protocol() const {
    return tls_ ? tls_->protocol : kNoTls;
}

const std::u16string& Session::tls_cipher() const {
    return tls_ ? tls_->cipher : kNoTls;
}

void Session::NoteTlsDetails(std::u16string protocol, std::u16string cipher) {
    tls_.reset(new TlsDetails{std::move(protocol), std::move(cipher)});
}

void Session::SwitchToTls() {
    connection_->SwitchTransport(std::make_unique<net::tls::TlsTransport>(
        *settings_->tlsContext, connection_->handle,
        [this](const char* protocol, const char* cipher) {
            secure_ = true;
            NoteTlsDetails(NarrowToWide(protocol), NarrowToWide(cipher));
        }));
}

void Session::StartImplicitTls() {
    if (!TlsConfigured()) return;
    SwitchToTls();
    StartIdleTimer();
}

void Session::StartTls() {
    Reply("220 Ready to start TLS\r\n");
    heloDomain.clear();
    authStatus = AuthInvalid;
    cramChallenge.clear();
    username.clear();
    password.clear();
    NewTransaction();
    SwitchToTls();
}

bool HandleStartTls(Session& session, Argument argument) {
    // Blanks after the verb are no argument.
    if (argument.length > 0) {
        session.Reply("501 Syntax error (no parameters allowed)\r\n");
        return true;
    }
    session.StartTls();
    return true;
}

}  // namespace ovt::smtp
