// The command table: verbs, compared byte for byte after upper-casing, in
// table order, with their handlers.
#pragma once

#include <cstdint>
#include <string_view>

namespace ovt::objects {
class SmtpUser;
}

namespace ovt::smtp {

using objects::SmtpUser;

// A handler gets the argument (writable in place, NUL-terminated) and its
// length (-1 when the command line had no space); it sends its own replies
// and returns go on, or stop when the server did not survive an event.
using CommandHandler = bool (*)(objects::SmtpUser& user, char* argument, int32_t length);

struct Command {
    std::string_view verb;
    CommandHandler handler;
};

const Command* FindCommand(std::string_view upperVerb);

// The handlers.
bool HandleQuit(objects::SmtpUser& user, char* argument, int32_t length);
bool HandleMail(objects::SmtpUser& user, char* argument, int32_t length);
bool HandleRcpt(objects::SmtpUser& user, char* argument, int32_t length);
bool HandleData(objects::SmtpUser& user, char* argument, int32_t length);
bool HandleRset(objects::SmtpUser& user, char* argument, int32_t length);
bool HandleNoop(objects::SmtpUser& user, char* argument, int32_t length);
bool HandleExpn(objects::SmtpUser& user, char* argument, int32_t length);
bool HandleVrfy(objects::SmtpUser& user, char* argument, int32_t length);
bool HandleEhlo(objects::SmtpUser& user, char* argument, int32_t length);
bool HandleHelo(objects::SmtpUser& user, char* argument, int32_t length);
bool HandleHelp(objects::SmtpUser& user, char* argument, int32_t length);
bool HandleAuth(objects::SmtpUser& user, char* argument, int32_t length);

}  // namespace ovt::smtp
