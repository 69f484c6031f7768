// UTF-8 <-> UTF-16 conversion between host text and protocol bytes.
//
// Whatever cannot be converted becomes U+FFFD. Invalid UTF-8 is replaced one
// "maximal subpart" at a time: a lead byte followed by as many continuation
// bytes as are still valid for it counts as one bad sequence, and a byte that
// can start nothing (a lone continuation byte, C0, C1, F5..FF) counts alone.
#include <cstdint>
#include <string>
#include <string_view>

#include "ovt/oleauto.h"
#include "ovt/text.h"

namespace ovt {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(char32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

void AppendUtf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 | (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
    }
}

// The range the second byte of a sequence may take, given its lead byte. The
// narrowed ranges after E0, ED, F0 and F4 exclude overlong forms, surrogates
// and code points above U+10FFFF.
struct LeadInfo {
    int length;  // total bytes of the sequence; 0 when the byte cannot lead
    uint8_t secondLow;
    uint8_t secondHigh;
};

LeadInfo ClassifyLead(uint8_t b) {
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// Decodes one character starting at bytes[pos] and advances pos past it (or
// past the bad subpart, yielding U+FFFD).
char32_t DecodeOne(std::string_view bytes, size_t& pos) {
    const auto lead = static_cast<uint8_t>(bytes[pos++]);
    if (lead < 0x80) return lead;
    const LeadInfo info = ClassifyLead(lead);
    if (info.length == 0) return kReplacement;

    char32_t c = lead & (0x7F >> info.length);
    for (int i = 1; i < info.length; ++i) {
        if (pos >= bytes.size()) return kReplacement;
        const auto b = static_cast<uint8_t>(bytes[pos]);
        const uint8_t low = i == 1 ? info.secondLow : 0x80;
        const uint8_t high = i == 1 ? info.secondHigh : 0xBF;
        if (b < low || b > high) return kReplacement;  // b starts the next character
        c = (c << 6) | (b & 0x3F);
        ++pos;
    }
    return c;
}

}  // namespace

std::string WideToNarrow(std::u16string_view text) {
    // The ASCII part in front passes unchanged and is copied at once.
    size_t ascii = 0;
    while (ascii < text.size() && text[ascii] < 0x80) ++ascii;
    std::string out(ascii, '\0');
    for (size_t i = 0; i < ascii; ++i) out[i] = static_cast<char>(text[i]);
    if (ascii == text.size()) return out;
    out.reserve(text.size());
    for (size_t i = ascii; i < text.size(); ++i) {
        char32_t c = text[i];
        if (IsHighSurrogate(c)) {
            if (i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
                c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                ++i;
            } else {
                c = kReplacement;
            }
        } else if (IsLowSurrogate(c)) {
            c = kReplacement;
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::string BstrToNarrow(BSTR text) {
    if (text == nullptr) return {};
    std::u16string_view view(text, SysStringLen(text));
    return WideToNarrow(view.substr(0, view.find(u'\0')));
}

std::u16string NarrowToWide(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    size_t pos = 0;
    while (pos < bytes.size()) AppendUtf16(out, DecodeOne(bytes, pos));
    return out;
}

// Decodes straight into the string: one pass counts the UTF-16 units, the
// second writes them, so no intermediate copy is made.
BSTR NarrowToBstr(std::string_view bytes) {
    bytes = bytes.substr(0, bytes.find('\0'));
    size_t ascii = 0;
    while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
    if (ascii == bytes.size()) {
        // ASCII only: one unit per byte.
        if (ascii > UINT32_MAX / sizeof(OLECHAR)) return nullptr;
        BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(ascii));
        if (out == nullptr) return nullptr;
        for (size_t i = 0; i < ascii; ++i) out[i] = static_cast<unsigned char>(bytes[i]);
        return out;
    }
    size_t units = 0;
    for (size_t pos = 0; pos < bytes.size();) units += DecodeOne(bytes, pos) < 0x10000 ? 1 : 2;
    if (units > UINT32_MAX / sizeof(OLECHAR)) return nullptr;
    BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(units));
    if (out == nullptr) return nullptr;
    OLECHAR* next = out;
    for (size_t pos = 0; pos < bytes.size();) {
        char32_t c = DecodeOne(bytes, pos);
        if (c < 0x10000) {
            *next++ = static_cast<OLECHAR>(c);
        } else {
            c -= 0x10000;
            *next++ = static_cast<OLECHAR>(0xD800 | (c >> 10));
            *next++ = static_cast<OLECHAR>(0xDC00 | (c & 0x3FF));
        }
    }
    return out;
}

}  // namespace ovt
