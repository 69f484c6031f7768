// STARTTLS and implicit TLS: the switch of the session's connection to an
// encrypted transport, and what the session forgets with it.
#include <memory>

#include "net/tls/tls_transport.h"
#include "smtp/argument_text.h"
#include "smtp/command_table.h"
#include "smtp/session.h"

namespace ovt::smtp {

bool Session::TlsConfigured() const {
    SessionHost* server = host();
    return server != nullptr && server->TlsContext() != nullptr;
}

bool Session::AuthAllowedHere() const {
    if (secure_ || !TlsConfigured()) return true;
    return host()->AllowInsecureAuth();
}

void Session::SwitchToTls() {
    const net::tls::TlsContext* context = host()->TlsContext();
    connection_->SwitchTransport(std::make_unique<net::tls::TlsTransport>(
        *context, connection_->handle, [this](const char* protocol, const char* cipher) {
            secure_ = true;
            if (SessionHost* server = host()) server->NoteSecured(protocol, cipher);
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
    host()->ReplaceMessage();
    SwitchToTls();
}

bool HandleStartTls(Session& session, char* argument, int32_t length) {
    // Blanks after the verb are no argument.
    if (length > 0 && *TrimArgument(argument) != '\0') {
        session.Reply("501 Syntax error (no parameters allowed)\r\n");
        return true;
    }
    session.StartTls();
    return true;
}

}  // namespace ovt::smtp
