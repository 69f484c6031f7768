#include "smtp/text_conversions.h"

#include "ovt/text.h"

namespace ovt::smtp {

bool IsAscii(std::string_view bytes) {
    for (char c : bytes) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and
        // pass as ASCII.
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

std::string ClientBytesViaHostText(std::string_view clientBytes) {
    if (IsAscii(clientBytes)) return std::string(clientBytes);
    return WideToNarrow(NarrowToWide(clientBytes));
}

std::string HostTextToBytes(const std::u16string& text) {
    std::string out = WideToNarrow(text);
    // Drops everything from the first NUL on: the four bytes "ab\0c" become "ab".
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

std::string HostTextToBytes(BSTR text) {
    return BstrToNarrow(text);
}

std::u16string HostTextUpToNul(BSTR text) {
    return std::u16string(HostTextViewUpToNul(text));
}

std::u16string_view HostTextViewUpToNul(BSTR text) {
    if (text == nullptr) return {};
    const UINT length = SysStringLen(text);
    UINT n = 0;
    while (n < length && text[n] != 0) ++n;
    return std::u16string_view(text, n);
}

std::string OneReplyLine(std::string bytes) {
    // Replaced one for one, so the length stays the same: "a\r\nb" becomes "a", two spaces, "b".
    for (char& c : bytes) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return bytes;
}

std::string HostTextForReply(const std::u16string& text) {
    return OneReplyLine(HostTextToBytes(text));
}

bool HostTextIsAscii(BSTR text, std::string_view bytes) {
    if (text == nullptr || SysStringLen(text) < bytes.size()) return false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == 0 || c >= 0x80 || text[i] != c) return false;
    }
    return SysStringLen(text) == bytes.size() || text[bytes.size()] == 0;
}

BSTR ClientBytesToBstr(std::string_view clientBytes) {
    return NarrowToBstr(clientBytes);
}

std::u16string ClientBytesToHostText(std::string_view clientBytes) {
    return NarrowToWide(clientBytes);
}

}  // namespace ovt::smtp
