/*
 * Converts between bytes and Base64 text in buffers the caller supplies, returning the length
 * produced or -1. Both decoding functions only choose a character range and leave the work to
 * DecodeRange, which rejects stray characters, incomplete groups and wrong padding. On -1 the
 * output buffer may already hold part of a result.
 */
#include "auth/base64.h"

#include <cstring>
#include <limits>

namespace ovt::auth {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t kNotInAlphabet = -1;

struct DecodeTable {
    int8_t value[256];
    constexpr DecodeTable() : value() {
        // Zero is the value of "A", so unused entries need their own mark before the alphabet is
        // filled in. With 256 entries any unsigned char is a valid index.
        for (int8_t& v : value) v = kNotInAlphabet;
        for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = int8_t(i);
    }
};
constexpr DecodeTable kDecode;

// Results are int32_t, so no more than INT32_MAX bytes or characters are ever produced.
size_t ClampCapacity(size_t capacity) {
    constexpr size_t kMax = static_cast<size_t>(std::numeric_limits<int32_t>::max());
    return capacity < kMax ? capacity : kMax;
}

// Spelled out instead of calling isspace, whose answer depends on the locale.
bool IsSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char* SkipSpace(const char* p, const char* end) {
    while (p != end && IsSpace(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// Decodes the characters in [p, end). Positions 1 and 2 of a group write the
// following byte ahead, so their capacity check is on n + 1.
int32_t DecodeRange(const char* p, const char* end, uint8_t* out, size_t capacity) {
    capacity = ClampCapacity(capacity);
    // n counts finished bytes, while out[n] may hold the upper bits of the next one. "TWFu" has
    // the values 19, 22, 5 and 46: 19 << 2 is 76, plus 22 >> 4 gives 77; 96 plus 5 >> 2 gives 97;
    // 64 plus 46 gives 110, so the result is "Man".
    size_t n = 0;
    int position = 0;
    bool padded = false;
    for (; p != end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (IsSpace(c)) continue;
        if (c == '=') {
            padded = true;
            break;
        }
        const int8_t value = kDecode.value[c];
        if (value == kNotInAlphabet) return -1;
        const auto v = static_cast<uint8_t>(value);
        switch (position) {
            case 0:
                if (n >= capacity) return -1;
                out[n] = static_cast<uint8_t>(v << 2);
                position = 1;
                break;
            case 1:
                // Because of the byte written ahead, "TQ==" needs a capacity of 2 although it
                // yields one byte.
                if (n + 1 >= capacity) return -1;
                out[n] = static_cast<uint8_t>(out[n] + (v >> 4));
                out[n + 1] = static_cast<uint8_t>((v & 15) << 4);
                ++n;
                position = 2;
                break;
            case 2:
                if (n + 1 >= capacity) return -1;
                out[n] = static_cast<uint8_t>(out[n] + (v >> 2));
                out[n + 1] = static_cast<uint8_t>((v & 3) << 6);
                ++n;
                position = 3;
                break;
            default:
                if (n >= capacity) return -1;
                out[n] = static_cast<uint8_t>(out[n] + v);
                ++n;
                position = 0;
                break;
        }
    }

    // Padding is required: "TQ" without it fails, while an empty range gives 0.
    if (!padded) return position == 0 ? static_cast<int32_t>(n) : -1;
    // A "=" can't stand at the start of a group or after its first character, so "TWFu=" is an
    // error.
    if (position < 2) return -1;
    ++p;  // past the first "="
    // Two characters need a second "=", with whitespace allowed between them; three characters
    // need just the one. After that only whitespace may follow.
    if (position == 2) {
        p = SkipSpace(p, end);
        if (p == end || *p != '=') return -1;
        ++p;
    }
    if (SkipSpace(p, end) != end) return -1;
    // Byte n holds the bits the last character left over; they must be zero.
    if (out[n] != 0) return -1;
    return static_cast<int32_t>(n);
}

}  // namespace

// The output takes four characters for each three bytes begun, plus a NUL: 3 bytes need a capacity
// of 5 and 4 bytes need 9. The returned length leaves out the NUL, and even empty input needs room
// for it.
int32_t Base64Encode(const uint8_t* data, size_t count, char* out, size_t capacity) {
    if ((data == nullptr && count != 0) || (out == nullptr && capacity != 0)) return -1;
    capacity = ClampCapacity(capacity);
    size_t written = 0;
    size_t i = 0;
    // i never passes count, so the unsigned difference can't wrap.
    for (; count - i >= 3; i += 3) {
        const uint8_t b0 = data[i], b1 = data[i + 1], b2 = data[i + 2];
        if (written + 4 > capacity) return -1;
        out[written++] = kAlphabet[b0 >> 2];
        out[written++] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        out[written++] = kAlphabet[((b1 & 15) << 2) | (b2 >> 6)];
        out[written++] = kAlphabet[b2 & 63];
    }
    const size_t remaining = count - i;
    if (remaining != 0) {
        const uint8_t b0 = data[i];
        // A missing second byte counts as zero bits. The single byte 77 gives indexes 19 and 16,
        // hence "TQ==".
        const uint8_t b1 = remaining == 2 ? data[i + 1] : 0;
        if (written + 4 > capacity) return -1;
        out[written++] = kAlphabet[b0 >> 2];
        out[written++] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        out[written++] = remaining == 2 ? kAlphabet[(b1 & 15) << 2] : '=';
        out[written++] = '=';
    }
    if (written >= capacity) return -1;
    out[written] = '\0';
    return static_cast<int32_t>(written);
}

int32_t Base64Decode(const char* text, uint8_t* out, size_t capacity) {
    if (text == nullptr || (out == nullptr && capacity != 0)) return -1;
    return DecodeRange(text, text + std::strlen(text), out, capacity);
}

// Decodes the first word only: blanks and tabs before it are skipped, and whatever follows the
// next one is ignored. Text with no word gives 0, not an error.
int32_t Base64DecodeWord(const char* text, uint8_t* out, size_t capacity) {
    if (text == nullptr || (out == nullptr && capacity != 0)) return -1;
    const char* begin = text;
    while (*begin == ' ' || *begin == '\t') ++begin;
    const char* end = begin;
    while (*end != '\0' && *end != ' ' && *end != '\t') ++end;
    return DecodeRange(begin, end, out, capacity);
}

}  // namespace ovt::auth
