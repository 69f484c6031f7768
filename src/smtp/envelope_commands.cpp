// MAIL FROM and RCPT TO.
#include <cstring>
#include <string>

#include "events/event_raise.h"
#include "objects/smtp_message.h"
#include "objects/smtp_user.h"
#include "objects/text_fields.h"
#include "server/smtp_server.h"
#include "smtp/command_table.h"
#include "smtp/replies.h"
#include "smtp/trim_argument.h"

namespace ovt::smtp {

namespace {

constexpr const char* kSyntaxError = "501 syntax error in parameters scanning\r\n";

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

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
        if (Upper(argument[i]) != keyword[i]) return false;
    }
    if (colon == nullptr) return false;
    char* text = TrimArgument(colon + 1);
    if (*text == 0) return false;
    *address = text;
    return true;
}

}  // namespace

bool HandleMail(SmtpUser& user, char* argument, int32_t length) {
    server::SmtpServer* server = user.server();
    if (static_cast<int32_t>(server->authentication()) >= 2 &&
        user.session().authStatus != AuthAny) {
        Reply(user, "530 Authentication required\r\n");
        return true;
    }
    if (!user.message().mail_from().empty()) {
        Reply(user, "503 sender already specified\r\n");
        return true;
    }
    std::string_view parsed;
    if (!ParseAddress(argument, length, "FROM", &parsed)) {
        Reply(user, kSyntaxError);
        return true;
    }
    BSTR address = ToBstr(parsed);
    SmtpActions action = Allow;
    if (!events::RaiseMailFrom(server->event_source(), user.as_interface(), &address, &action)) {
        SysFreeString(address);
        return false;
    }
    const std::string text = Bytes(address);
    if (action == Deny) {
        Reply(user, "451 cannot receive mail from " + text + "\r\n");
    } else {
        user.message().set_mail_from(objects::TextUpToNul(address));
        Reply(user, "250 " + text + "... sender ok\r\n");
    }
    SysFreeString(address);
    return true;
}

bool HandleRcpt(SmtpUser& user, char* argument, int32_t length) {
    if (user.message().mail_from().empty()) {
        Reply(user, "503 need MAIL before RCPT\r\n");
        return true;
    }
    std::string_view parsed;
    if (!ParseAddress(argument, length, "TO", &parsed)) {
        Reply(user, kSyntaxError);
        return true;
    }
    server::SmtpServer* server = user.server();
    BSTR address = ToBstr(parsed);
    SmtpActions action = Allow;
    if (!events::RaiseMailTo(server->event_source(), user.as_interface(), &address, &action)) {
        SysFreeString(address);
        return false;
    }
    const std::string text = Bytes(address);
    if (action == Deny) {
        Reply(user, "550 user " + text + " cannot receive mail, or doesn't exist\r\n");
    } else {
        if (user.message().mail_to().empty()) user.message().set_mail_to(objects::TextUpToNul(address));
        Reply(user, "250 " + text + "... recipient ok\r\n");
    }
    SysFreeString(address);
    return true;
}

}  // namespace ovt::smtp
