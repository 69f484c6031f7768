// HELO, EHLO, NOOP, RSET, HELP and QUIT.
#include <cstring>
#include <string>

#include "smtp/argument_text.h"
#include "smtp/auth_mechanisms.h"
#include "smtp/command_table.h"
#include "smtp/session.h"
#include "smtp/text_conversions.h"

namespace ovt::smtp {

namespace {

// The shared steps of HELO and EHLO: false when a reply has been sent already.
bool TakeDomain(Session& session, char* argument, int32_t length, const char* missingReply) {
    // Length is -1 when the command line had no space, so only a real argument is trimmed. It is
    // measured again afterwards: if trimming leaves nothing, the length becomes 0 and the reply
    // below is sent.
    if (length > 0) {
        argument = TrimArgument(argument);
        length = static_cast<int32_t>(std::strlen(argument));
    }
    if (length < 1) {
        session.Reply(missingReply);
        return false;
    }
    // Stored before the host is asked. From here on NoHelo fails and a second HELO or EHLO gets
    // 503, unless RefusedByHost clears the domain again.
    session.heloDomain =
        ClientBytesToHostText(std::string_view(argument, static_cast<size_t>(length)));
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

bool HandleHelo(Session& session, char* argument, int32_t length) {
    // True means that the session goes on, not that the command succeeded; the refusal has already
    // been sent.
    if (!TakeDomain(session, argument, length, "501 HELO requires domain address\r\n")) return true;
    if (RefusedByHost(session)) return true;
    SessionHost& server = *session.host();
    session.Reply("250 " + HostTextForReply(server.MyHostname()) + " Hello " +
                  HostTextForReply(session.heloDomain) + ", nice to meet you\r\n");
    return true;
}

bool HandleEhlo(Session& session, char* argument, int32_t length) {
    if (!TakeDomain(session, argument, length, "501 EHLO requires domain address\r\n")) return true;
    if (RefusedByHost(session)) return true;
    SessionHost& server = *session.host();
    const int32_t auth = server.Authentication();
    std::string reply = "250-" + HostTextForReply(server.MyHostname()) + " Hello " +
                        HostTextForReply(session.heloDomain) + " [" +
                        HostTextForReply(session.hostname) + "], nice to meet you\r\n";
    reply += "250-EXPN\r\n";
    reply += "250-HELP\r\n";
    // The same conditions as the STARTTLS row of the command table, so the verb is offered only
    // where its preconditions hold.
    if (session.TlsConfigured() && !session.secure()) reply += "250-STARTTLS\r\n";
    // With TLS configured, AUTH in the clear is neither offered nor accepted
    // unless the server allows it.
    const bool authHere = session.AuthAllowedHere();
    // Collects the names for the single AUTH line. When all three rows pass, the client reads
    // "250-AUTH=LOGIN" and then "250-AUTH LOGIN PLAIN CRAM-MD5"; when none does, neither line is
    // sent.
    std::string mechanisms;
    for (const AuthMechanism& m : kAuthMechanisms) {
        if (!authHere || !MechanismAllowed(m, auth)) continue;
        if (m.ownLine) reply += "250-AUTH=" + std::string(m.name) + "\r\n";
        if (!mechanisms.empty()) mechanisms += ' ';
        mechanisms += m.name;
    }
    if (!mechanisms.empty()) reply += "250-AUTH " + mechanisms + "\r\n";
    reply += "250-PIPELINING\r\n";
    const SessionOptions options = server.Options();
    // A limit of 0 or less means no limit, as in the data phase, so SIZE is not advertised.
    if (options.maxMessageSize > 0) {
        reply += "250-SIZE " + std::to_string(options.maxMessageSize) + "\r\n";
    }
    if (options.smtpUtf8) reply += "250-SMTPUTF8\r\n";
    // The space after 250 marks the last line of the reply. Optional lines must be added above
    // this one, with a hyphen.
    reply += "250 8BITMIME\r\n";
    session.Reply(reply);
    return true;
}

bool HandleNoop(Session& session, char*, int32_t) {
    session.Reply("250 OK\r\n");
    return true;
}

bool HandleRset(Session& session, char*, int32_t) {
    SessionHost& server = *session.host();
    // The message is replaced and the state set before the event, so the host is told of a reset
    // already made. The HELO domain and authStatus are not touched here.
    server.ReplaceMessage();
    session.SetStateQuietly(StateLoggedIn);
    // False means the server did not survive the event, so nothing may use it or send a reply
    // afterwards.
    if (!server.RaiseMailReset()) return false;
    session.Reply("250 OK\r\n");
    return true;
}

bool HandleHelp(Session& session, char*, int32_t) {
    SessionHost& server = *session.host();
    std::string reply =
        "214-This is SMTP server running on " + HostTextForReply(server.MyHostname()) + "\r\n";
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

bool HandleQuit(Session& session, char*, int32_t) {
    SessionHost& server = *session.host();
    session.Reply("221 " + HostTextForReply(server.Goodbye()) + " closing connection\r\n");
    // Flushed before End, so that the 221 reply is not still queued when the session ends.
    session.connection().FlushQueue();
    return session.End();
}

}  // namespace ovt::smtp
