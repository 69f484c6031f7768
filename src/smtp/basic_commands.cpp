// HELO, EHLO, LHLO, NOOP, RSET, HELP and QUIT.
#include <string>

#include "smtp/auth_mechanisms.h"
#include "smtp/command_table.h"
#include "smtp/session.h"
#include "smtp/text_conversions.h"

namespace ovt::smtp {

namespace {

// The shared steps of HELO, EHLO and LHLO: false when a reply has been sent already.
bool TakeDomain(Session& session, Argument argument, const char* missingReply) {
    if (argument.length < 1) {
        session.Reply(missingReply);
        return false;
    }
    session.heloDomain = ClientBytesToHostText(argument.view());
    return true;
}

// A host's refusing reply leaves the client without a HELO domain.
bool RefusedByHost(Session& session) {
    // Clearing the domain before the reply goes out makes NoHelo hold again, so the client may
    // retry HELO or EHLO, while AUTH stays refused.
    if (!session.HostRefuses()) return false;
    session.heloDomain.clear();
    session.SendHostReply();
    return true;
}

}  // namespace

bool HandleHelo(Session& session, Argument argument) {
    if (!TakeDomain(session, argument, "501 HELO requires domain address\r\n")) return true;
    if (RefusedByHost(session)) return true;
    session.Reply("250 " + HostTextForReply(session.settings().myHostname) + " Hello " +
                  HostTextForReply(session.heloDomain) + ", nice to meet you\r\n");
    return true;
}

namespace {

// The reply of EHLO and LHLO: the greeting line and the extensions offered.
void ReplyWithExtensions(Session& session) {
    const SessionSettings& settings = session.settings();
    const int32_t auth = settings.authentication;
    std::string reply = "250-" + HostTextForReply(settings.myHostname) + " Hello " +
                        HostTextForReply(session.heloDomain) + " [" +
                        HostTextForReply(session.hostname) + "], nice to meet you\r\n";
    reply += "250-EXPN\r\n";
    reply += "250-HELP\r\n";
    if (session.TlsConfigured() && !session.secure()) reply += "250-STARTTLS\r\n";
    // With TLS configured, AUTH in the clear is neither offered nor accepted
    // unless the server allows it.
    const bool authHere = session.AuthAllowedHere();
    std::string mechanisms;
    for (const AuthMechanism& m : kAuthMechanisms) {
        if (!authHere || !MechanismAllowed(m, auth)) continue;
        if (m.ownLine) reply += "250-AUTH=" + std::string(m.name) + "\r\n";
        if (!mechanisms.empty()) mechanisms += ' ';
        mechanisms += m.name;
    }
    if (!mechanisms.empty()) reply += "250-AUTH " + mechanisms + "\r\n";
    reply += "250-PIPELINING\r\n";
    if (settings.maxMessageSize > 0) {
        reply += "250-SIZE " + std::to_string(settings.maxMessageSize) + "\r\n";
    }
    if (settings.smtpUtf8) reply += "250-SMTPUTF8\r\n";
    if (settings.enhancedStatusCodes) reply += "250-ENHANCEDSTATUSCODES\r\n";
    if (settings.dsn) reply += "250-DSN\r\n";
    if (settings.chunking) {
        reply += "250-CHUNKING\r\n";
        if (settings.binaryMime) reply += "250-BINARYMIME\r\n";
    }
    reply += "250 8BITMIME\r\n";
    session.Reply(reply);
}

}  // namespace

bool HandleEhlo(Session& session, Argument argument) {
    if (!TakeDomain(session, argument, "501 EHLO requires domain address\r\n")) return true;
    if (RefusedByHost(session)) return true;
    ReplyWithExtensions(session);
    return true;
}

bool HandleLhlo(Session& session, Argument argument) {
    if (!TakeDomain(session, argument, "501 LHLO requires domain address\r\n")) return true;
    if (RefusedByHost(session)) return true;
    ReplyWithExtensions(session);
    return true;
}

bool HandleNoop(Session& session, Argument) {
    session.Reply("250 OK\r\n");
    return true;
}

bool HandleRset(Session& session, Argument) {
    session.NewTransaction();
    session.SetStateQuietly(StateLoggedIn);
    if (!session.Raise(&ServerLink::RaiseMailReset)) return false;
    session.Reply("250 OK\r\n");
    return true;
}

bool HandleHelp(Session& session, Argument) {
    std::string reply = "214-This is SMTP server running on " +
                        HostTextForReply(session.settings().myHostname) + "\r\n";
    reply +=
        "214-Following commands are supported:\r\n"
        "214-    HELO    EHLO    MAIL    RCPT    DATA\r\n"
        "214-    RSET    NOOP    QUIT    HELP    VRFY\r\n"
        "214-    EXPN\r\n"
        "214-To report bugs in the implementation send email to\r\n"
        "214-local Postmaster at your site.\r\n"
        "214 End of HELP info\r\n";
    session.Reply(reply);
    return true;
}

bool HandleQuit(Session& session, Argument) {
    session.Reply("221 " + HostTextForReply(session.settings().goodbye) +
                  " closing connection\r\n");
    session.connection().FlushQueue();
    return session.End();
}

}  // namespace ovt::smtp
