// Conversions between the bytes a client sends, the text a host sees, and the
// bytes of replies. A reply is one 8-bit text ending in CR LF; its variable
// parts are host text (converted to bytes) or client bytes, which pass
// unchanged when they are valid text.
#pragma once

#include <string>
#include <string_view>

#include "ovt/oleauto.h"

namespace ovt::smtp {

// Whether every byte is below 0x80 (such bytes pass every conversion unchanged).
bool IsAscii(std::string_view bytes);
// Client bytes as they come back out through host text: unchanged when
// they are valid UTF-8, otherwise with U+FFFD for what cannot be converted.
std::string ClientBytesViaHostText(std::string_view clientBytes);
// Host text as bytes, up to its first NUL.
std::string HostTextToBytes(const std::u16string& text);
std::string HostTextToBytes(BSTR text);
// Text that goes into a reply line, with CR and LF turned into spaces so
// that it can neither end the line nor add one.
std::string OneReplyLine(std::string bytes);
// Host text as the bytes of a reply line: HostTextToBytes, then OneReplyLine.
std::string HostTextForReply(const std::u16string& text);
// Whether `text`, up to its first NUL, converts to exactly `bytes` and they
// are ASCII: then the bytes may stand for the host text without a copy.
bool HostTextIsAscii(BSTR text, std::string_view bytes);
// Client bytes as a new BSTR (the caller frees it).
BSTR ClientBytesToBstr(std::string_view clientBytes);
// Host text up to its first NUL character, as properties and the envelope
// keep it.
std::u16string HostTextUpToNul(BSTR text);
std::u16string_view HostTextViewUpToNul(BSTR text);
// Client bytes as host text.
std::u16string ClientBytesToHostText(std::string_view clientBytes);

}  // namespace ovt::smtp
