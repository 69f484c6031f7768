// xtext (RFC 3461, section 4): the encoding of ENVID, ORCPT's address and
// MAIL's AUTH= value. Printable ASCII stands for itself except "+" and "=";
// "+" and two upper-case hexadecimal digits stand for any byte.
#pragma once

#include <string>
#include <string_view>

namespace ovt::smtp {

// The decoded bytes of `text`, or false when it is not xtext.
bool DecodeXtext(std::string_view text, std::string* decoded);

}  // namespace ovt::smtp
