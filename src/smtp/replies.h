// Composing and sending replies. A reply is one 8-bit text ending in CR LF;
// its variable parts are host text (converted to bytes) or client bytes,
// which pass unchanged when they are valid text.
#pragma once

#include <string>
#include <string_view>

#include "ovt/oleauto.h"

namespace ovt::objects {
class SmtpUser;
}

namespace ovt::smtp {

// Client bytes as they come back out through host text: unchanged when
// they are valid UTF-8, otherwise with U+FFFD for what cannot be converted.
std::string AsText(std::string_view clientBytes);
// Host text as bytes, up to its first NUL.
std::string Bytes(const std::u16string& text);
std::string Bytes(BSTR text);
// Client bytes as a new BSTR (caller frees).
BSTR ToBstr(std::string_view clientBytes);
// Client bytes as host text.
std::u16string ToText(std::string_view clientBytes);

void Reply(objects::SmtpUser& user, std::string_view text);

}  // namespace ovt::smtp
