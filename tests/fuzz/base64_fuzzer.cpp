// Base64: the decoder against a model of its rules, the word decoder against
// the decoder, and encoding followed by decoding against the input.
//
// Input: one byte choosing the output capacity, then the text (or the bytes
// to encode).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "auth/base64.h"

namespace {

using ovt::auth::Base64Decode;
using ovt::auth::Base64DecodeWord;
using ovt::auth::Base64Encode;

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "base64 check failed: %s\n", what);
        std::abort();
    }
}

int Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The decoder's rules, written out another way: white space counts nowhere;
// what remains is groups of four alphabet characters, the last of which may
// end in "=" or "==" with zero bits left over; complete groups may fill the
// capacity, a padded one must leave a byte free. nullopt for an error.
std::optional<std::string> ModelDecode(const std::string& text, size_t capacity) {
    std::string s;
    for (char c : text) {
        if (c == '\0') break;
        if (!IsSpace(c)) s += c;
    }
    size_t pad = 0;
    while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
    const std::string body = s.substr(0, s.size() - pad);
    for (char c : body) {
        if (Value(c) < 0) return std::nullopt;  // also a "=" before the end
    }
    if (pad == 0 && body.size() % 4 != 0) return std::nullopt;
    if (pad == 1 && body.size() % 4 != 3) return std::nullopt;
    if (pad == 2 && body.size() % 4 != 2) return std::nullopt;
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : body) {
        bits = (bits << 6) | static_cast<uint32_t>(Value(c));
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    if (count > 0 && (bits & ((1u << count) - 1)) != 0) return std::nullopt;  // leftover bits
    if (pad == 0 ? out.size() > capacity : out.size() >= capacity) return std::nullopt;
    return out;
}

// An area of exactly `capacity` bytes, zero-filled, so that the sanitizer
// sees a write past it.
std::unique_ptr<uint8_t[]> Area(size_t capacity) {
    return std::unique_ptr<uint8_t[]>(new uint8_t[capacity]());
}

void CheckDecode(const std::string& text, size_t capacity) {
    auto area = Area(capacity);
    const int32_t n = Base64Decode(text.c_str(), area.get(), capacity);
    const std::optional<std::string> expected = ModelDecode(text, capacity);
    Check(n == (expected ? static_cast<int32_t>(expected->size()) : -1), "decoded length");
    if (n < 0) return;
    Check(std::memcmp(area.get(), expected->data(), expected->size()) == 0, "decoded bytes");
    Check(static_cast<size_t>(n) == capacity || area[static_cast<size_t>(n)] == 0,
          "the byte after the data stays zero");
}

void CheckDecodeWord(const std::string& text, size_t capacity) {
    size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    size_t end = start;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\0') ++end;
    const std::string word = text.substr(start, end - start);
    auto a = Area(capacity), b = Area(capacity);
    const std::string before = text;  // NOLINT(performance-unnecessary-copy-initialization)
    const int32_t n = Base64DecodeWord(text.c_str(), a.get(), capacity);
    Check(text == before, "the caller's text is left unchanged");
    Check(n == Base64Decode(word.c_str(), b.get(), capacity), "word length as its decoding");
    Check(capacity == 0 || std::memcmp(a.get(), b.get(), capacity) == 0,
          "word bytes as its decoding");
}

void CheckRoundTrip(const uint8_t* data, size_t size, size_t capacity) {
    const size_t needed = (size + 2) / 3 * 4;
    std::unique_ptr<char[]> text(new char[capacity]);
    std::memset(text.get(), 0x7f, capacity);
    const int32_t n = Base64Encode(data, size, text.get(), capacity);
    if (needed + 1 > capacity) {
        Check(n == -1, "an encoding without room for its NUL fails");
        return;
    }
    Check(n == static_cast<int32_t>(needed), "encoded length");
    Check(text[needed] == '\0', "the encoding ends with a NUL");
    auto back = Area(size + 1);
    const int32_t m = Base64Decode(text.get(), back.get(), size + 1);
    Check(m == static_cast<int32_t>(size), "decoding the encoding gives the length back");
    Check(size == 0 || std::memcmp(back.get(), data, size) == 0, "and the bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t capacity = data[0] < 200 ? data[0] : 8000;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    CheckDecode(text, capacity);
    CheckDecodeWord(text, capacity);
    CheckRoundTrip(data + 1, size - 1, capacity < 200 ? capacity * 8 : 8192);
    return 0;
}
