// HELO, EHLO, NOOP, RSET and HELP.
#include <cstring>
#include <string>

#include "events/event_raise.h"
#include "objects/smtp_user.h"
#include "server/smtp_server.h"
#include "smtp/command_table.h"
#include "smtp/replies.h"
#include "smtp/session_engine.h"
#include "smtp/trim_argument.h"

namespace ovt::smtp {

namespace {

// Masks of the Authentication bits that allow each mechanism; the AUTH
// command accepts exactly what EHLO advertises.
constexpr int32_t kLoginMask = AuthNone | AuthAny | AuthLogin;
// A server with only AuthNone or only AuthAny set offers all three mechanisms, since both bits are
// in every mask.
constexpr int32_t kPlainMask = AuthNone | AuthAny | AuthPlain;
constexpr int32_t kCramMask = AuthNone | AuthAny | AuthCramMD5;

// The shared steps of HELO and EHLO: false when a reply has been sent already.
bool TakeDomain(SmtpUser& user, char* argument, int32_t length, const char* missingReply) {
    // A length of zero or less skips the trimming and ends in missingReply below. After trimming,
    // strlen measures the argument again, so the domain ends at its first NUL.
    if (length > 0) {
        argument = TrimArgument(argument);
        length = static_cast<int32_t>(std::strlen(argument));
    }
    auto& session = user.session();
    // The stored domain is itself the mark that a greeting was taken. It is tested before the
    // argument, so a second EHLO without a domain gets the 503, not the 501.
    if (!session.heloDomain.empty()) {
        Reply(user, "503 Duplicate HELO/EHLO command.\r\n");
        return false;
    }
    if (length < 1) {
        Reply(user, missingReply);
        return false;
    }
    session.heloDomain = ToText(std::string_view(argument, static_cast<size_t>(length)));
    return true;
}

}  // namespace

bool HandleHelo(SmtpUser& user, char* argument, int32_t length) {
    // True although the command was refused: the error reply has been sent and the session goes on
    // with its next line.
    if (!TakeDomain(user, argument, length, "501 HELO requires domain address\r\n")) return true;
    server::SmtpServer* server = user.server();
    // The domain is echoed from the session, after its conversion to host text and back, so bytes
    // that are not valid UTF-8 come back as U+FFFD.
    Reply(user, "250 " + Bytes(server->my_hostname()) + " Hello " +
                    Bytes(user.session().heloDomain) + ", nice to meet you\r\n");
    return true;
}

bool HandleEhlo(SmtpUser& user, char* argument, int32_t length) {
    if (!TakeDomain(user, argument, length, "501 EHLO requires domain address\r\n")) return true;
    server::SmtpServer* server = user.server();
    const int32_t auth = server->authentication();
    std::string reply = "250-" + Bytes(server->my_hostname()) + " Hello " +
                        Bytes(user.session().heloDomain) + " [" + Bytes(user.hostname()) +
                        "], nice to meet you\r\n";
    reply += "250-EXPN\r\n";
    reply += "250-HELP\r\n";
    // The form with the equals sign is for older clients and names LOGIN alone; the standard AUTH
    // line is built below.
    if (auth & kLoginMask) reply += "250-AUTH=LOGIN\r\n";
    std::string mechanisms;
    auto add = [&mechanisms](const char* name) {
        if (!mechanisms.empty()) mechanisms += ' ';
        mechanisms += name;
    };
    if (auth & kLoginMask) add("LOGIN");
    if (auth & kPlainMask) add("PLAIN");
    if (auth & kCramMask) add("CRAM-MD5");
    // With AuthPlain and AuthCramMD5 as the only bits set this gives "250-AUTH PLAIN CRAM-MD5";
    // with no matching bit the line is left out.
    if (!mechanisms.empty()) reply += "250-AUTH " + mechanisms + "\r\n";
    reply += "250-PIPELINING\r\n";
    // The space after the code ends the multi-line reply, so a further extension line belongs
    // above this one, with a hyphen.
    reply += "250 8BITMIME\r\n";
    Reply(user, reply);
    return true;
}

bool HandleNoop(SmtpUser& user, char*, int32_t) {
    Reply(user, "250 OK\r\n");
    return true;
}

bool HandleRset(SmtpUser& user, char*, int32_t) {
    // Message and state are replaced before the event is raised, so a sink that looks at the user
    // during MailReset finds both already reset.
    user.ReplaceMessage();
    user.session().state = StateLoggedIn;  // stored directly: no StateChange
    server::SmtpServer* server = user.server();
    // On false the user is not touched again and no 250 is sent.
    if (!events::RaiseMailReset(server->event_source(), user.as_interface())) return false;
    Reply(user, "250 OK\r\n");
    return true;
}

bool HandleHelp(SmtpUser& user, char*, int32_t) {
    server::SmtpServer* server = user.server();
    std::string reply = "214-This is SMTP server running on " + Bytes(server->my_hostname()) +
                        "\r\n";
    reply +=
        "214-Following commands are supported:\r\n"
        "214-    HELO    EHLO    MAIL    RCPT    DATA\r\n"
        "214-    RSET    NOOP    QUIT    HELP    VRFY\r\n"
        "214-    EXPN\r\n"
        "214-To report bugs in the implementation send email to\r\n"
        "214-local Postmaster at your site.\r\n"
        "214 End of HELP info\r\n";
    Reply(user, reply);
    return true;
}

}  // namespace ovt::smtp
