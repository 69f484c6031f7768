#include "smtp/command_table.h"

#include "smtp/session.h"

namespace ovt::smtp {

namespace {

constexpr Precondition kNone = {Needs::Nothing, nullptr};
constexpr const char* kDuplicateHelo = "503 Duplicate HELO/EHLO command.\r\n";
constexpr const char* kUnexpectedAuth = "503 Unexpected command or sequence of commands.\r\n";

constexpr Command kCommands[] = {
    {"QUIT", HandleQuit, {kNone, kNone}, true},
    {"MAIL",
     HandleMail,
     {{Needs::Authenticated, "530 Authentication required\r\n"},
      {Needs::NoSender, "503 sender already specified\r\n"}},
     false},
    {"RCPT", HandleRcpt, {{Needs::Sender, "503 need MAIL before RCPT\r\n"}, kNone}, false},
    {"DATA",
     HandleData,
     {{Needs::Sender, "503 need MAIL command first\r\n"},
      {Needs::Recipient, "503 need recepient first\r\n"}},
     false},
    {"RSET", HandleRset, {kNone, kNone}, false},
    {"NOOP", HandleNoop, {kNone, kNone}, false},
    {"EXPN", HandleExpn, {kNone, kNone}, false},
    {"VRFY", HandleVrfy, {kNone, kNone}, false},
    {"EHLO", HandleEhlo, {{Needs::NoHelo, kDuplicateHelo}, kNone}, false},
    {"HELO", HandleHelo, {{Needs::NoHelo, kDuplicateHelo}, kNone}, false},
    {"HELP", HandleHelp, {kNone, kNone}, false},
    {"AUTH",
     HandleAuth,
     {{Needs::Helo, kUnexpectedAuth}, {Needs::AuthAvailable, kUnexpectedAuth}},
     false},
};

}  // namespace

const Command* FindCommand(std::string_view upperVerb) {
    for (const Command& c : kCommands) {
        if (c.verb == upperVerb) return &c;
    }
    return nullptr;
}

bool PreconditionHolds(Session& session, Needs needs) {
    SessionHost& server = *session.host();
    switch (needs) {
        case Needs::Nothing:
            return true;
        case Needs::Helo:
            return !session.heloDomain.empty();
        case Needs::NoHelo:
            return session.heloDomain.empty();
        case Needs::Sender:
            return !server.MailFrom().empty();
        case Needs::NoSender:
            return server.MailFrom().empty();
        case Needs::Recipient:
            return !server.MailTo().empty();
        case Needs::Authenticated:
            return static_cast<int32_t>(server.Authentication()) < 2 ||
                   session.authStatus == AuthAny;
        case Needs::AuthAvailable:
            return server.Authentication() != AuthInvalid && session.authStatus == AuthInvalid;
    }
    return false;
}

}  // namespace ovt::smtp
