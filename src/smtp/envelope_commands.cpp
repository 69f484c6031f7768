// MAIL FROM and RCPT TO.
#include <cstring>
#include <string>

#include "ovt/host.h"
#include "smtp/argument_text.h"
#include "smtp/command_table.h"
#include "smtp/session.h"
#include "smtp/text_conversions.h"

namespace ovt::smtp {

namespace {

constexpr const char* kSyntaxError = "501 syntax error in parameters scanning\r\n";

// "KEYWORD:address": the keyword compared without regard to case and with
// nothing between it and the colon; the address trimmed and kept as given,
// brackets and parameters included. False on a syntax error.
bool ParseAddress(char* argument, int32_t length, std::string_view keyword,
                  std::string_view* address) {
    if (length > 0) argument = TrimArgument(argument);
    char* colon = std::strchr(argument, ':');
    const size_t keywordLength =
        colon != nullptr ? static_cast<size_t>(colon - argument) : std::strlen(argument);
    if (keywordLength != keyword.size()) return false;
    for (size_t i = 0; i < keywordLength; ++i) {
        if (AsciiUpper(argument[i]) != keyword[i]) return false;
    }
    if (colon == nullptr) return false;
    char* text = TrimArgument(colon + 1);
    if (*text == 0) return false;
    *address = text;
    return true;
}

}  // namespace

bool HandleMail(Session& session, char* argument, int32_t length) {
    SessionHost& server = *session.host();
    std::string_view parsed;
    if (!ParseAddress(argument, length, "FROM", &parsed)) {
        session.Reply(kSyntaxError);
        return true;
    }
    BSTR address = ClientBytesToBstr(parsed);
    SmtpActions action = Allow;
    const bool alive = server.RaiseMailFrom(&address, &action);
    const Bstr held = Bstr::Attach(address);
    if (!alive) return false;
    const std::string text = HostTextForReply(address);
    if (action == Deny) {
        session.Reply("451 cannot receive mail from " + text + "\r\n");
    } else {
        server.SetMailFrom(HostTextUpToNul(address));
        session.Reply("250 " + text + "... sender ok\r\n");
    }
    return true;
}

bool HandleRcpt(Session& session, char* argument, int32_t length) {
    SessionHost& server = *session.host();
    std::string_view parsed;
    if (!ParseAddress(argument, length, "TO", &parsed)) {
        session.Reply(kSyntaxError);
        return true;
    }
    BSTR address = ClientBytesToBstr(parsed);
    SmtpActions action = Allow;
    const bool alive = server.RaiseMailTo(&address, &action);
    const Bstr held = Bstr::Attach(address);
    if (!alive) return false;
    const std::string text = HostTextForReply(address);
    if (action == Deny) {
        session.Reply("550 user " + text + " cannot receive mail, or doesn't exist\r\n");
    } else {
        if (server.MailTo().empty()) server.SetMailTo(HostTextUpToNul(address));
        session.Reply("250 " + text + "... recipient ok\r\n");
    }
    return true;
}

}  // namespace ovt::smtp
