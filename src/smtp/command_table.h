// The command table: verbs, compared byte for byte after upper-casing, in
// table order, with their handlers.
#pragma once

#include <cstdint>
#include <string_view>

namespace ovt::smtp {

class Session;

// A handler gets the argument (writable in place, NUL-terminated) and its
// length (-1 when the command line had no space); it sends its own replies
// and returns go on, or stop when the server did not survive an event.
using CommandHandler = bool (*)(Session& session, char* argument, int32_t length);

struct Command {
    std::string_view verb;
    CommandHandler handler;
};

const Command* FindCommand(std::string_view upperVerb);

// The handlers.
bool HandleQuit(Session& session, char* argument, int32_t length);
bool HandleMail(Session& session, char* argument, int32_t length);
bool HandleRcpt(Session& session, char* argument, int32_t length);
bool HandleData(Session& session, char* argument, int32_t length);
bool HandleRset(Session& session, char* argument, int32_t length);
bool HandleNoop(Session& session, char* argument, int32_t length);
bool HandleExpn(Session& session, char* argument, int32_t length);
bool HandleVrfy(Session& session, char* argument, int32_t length);
bool HandleEhlo(Session& session, char* argument, int32_t length);
bool HandleHelo(Session& session, char* argument, int32_t length);
bool HandleHelp(Session& session, char* argument, int32_t length);
bool HandleAuth(Session& session, char* argument, int32_t length);

}  // namespace ovt::smtp
