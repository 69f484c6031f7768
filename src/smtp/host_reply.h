// A reply the host sets for a command, turned into the bytes the client gets.
//
// The host gives the whole reply: a code from 200 to 599 first, then its
// text, with CR LF (or a lone CR or LF) between lines. Each line after the
// first may repeat the code with its separator; the code is put in front of
// every line that lacks it, with "-" on all but the last line.
#pragma once

#include <string>
#include <string_view>

namespace ovt::smtp {

// `text` is the host's reply as bytes. Its first three bytes are the code.
std::string FormatHostReply(std::string_view text);

// Whether `reply` (bytes of a reply, code first) refuses: a 4xx or 5xx code.
inline bool IsErrorReply(std::string_view reply) {
    return !reply.empty() && (reply[0] == '4' || reply[0] == '5');
}

}  // namespace ovt::smtp
