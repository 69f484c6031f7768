// Enhanced status codes (class.subject.detail) for the component's own
// replies, when the server offers ENHANCEDSTATUSCODES. One table of data
// names the code of each reply by the command it answers and the start of
// its text; the code is put after the reply code of every line.
//
// No code goes on 3xx replies, on any reply to HELO, EHLO or LHLO, on a line
// that already carries one, or on a reply the host set (Reply), which leaves
// as the host gave it. The greeting is not sent through here.
#pragma once

#include <string>
#include <string_view>

namespace ovt::smtp {

// `reply` is one whole reply (its lines each ended by CR LF); `command` is the
// upper-case verb of the command it answers ("MAIL", "DATA", ...), empty for a
// line that named no known command.
std::string WithEnhancedCodes(std::string_view reply, std::string_view command);

// The code the component gives `reply` (its first line) for `command`, or
// empty when it takes none.
std::string_view EnhancedCodeFor(std::string_view reply, std::string_view command);

}  // namespace ovt::smtp
