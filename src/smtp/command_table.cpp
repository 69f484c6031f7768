#include "smtp/command_table.h"

#include <iterator>

namespace ovt::smtp {

namespace {
constexpr Command kCommands[] = {
    {"QUIT", HandleQuit}, {"MAIL", HandleMail}, {"RCPT", HandleRcpt}, {"DATA", HandleData},
    {"RSET", HandleRset}, {"NOOP", HandleNoop}, {"EXPN", HandleExpn}, {"VRFY", HandleVrfy},
    {"EHLO", HandleEhlo}, {"HELO", HandleHelo}, {"HELP", HandleHelp}, {"AUTH", HandleAuth},
};
}  // namespace

const Command* FindCommand(std::string_view upperVerb) {
    for (const Command& c : kCommands) {
        if (c.verb == upperVerb) return &c;
    }
    return nullptr;
}

}  // namespace ovt::smtp
