/*
 * Checks the base64 encoder and both decoders for exact results, strict input rules and behaviour
 * at the very edge of the output area. Most tests run a table of cases through Encode and
 * DecodeInto, which wrap the raw calls and add checks of their own for the closing NUL and for
 * writes past the capacity. The encoder's capacity test calls Base64Encode directly, since Encode
 * reports a failed call as a test failure.
 */
#include "auth/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace ovt::auth {
namespace {

std::string Encode(const std::string& bytes) {
    // Room for the full groups plus 8: a remainder of one or two bytes needs 4 more characters and
    // the NUL, so 5 would do. The '#' filling is outside the base64 alphabet and is not NUL, so a
    // missing terminator shows.
    std::vector<char> out(bytes.size() / 3 * 4 + 8, '#');
    const int32_t n = Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                   out.data(), out.size());
    // EXPECT is used because ASSERT cannot return from a function with a result; the check below
    // then leaves before a negative n becomes an index.
    EXPECT_GE(n, 0);
    if (n < 0) return "<failed>";
    EXPECT_EQ(out[static_cast<size_t>(n)], '\0');
    return std::string(out.data(), static_cast<size_t>(n));
}

// Decodes into a zero-filled area of `capacity` bytes followed by guard bytes
// that must stay untouched.
struct Decoded {
    // The decoder's own return value: the count of decoded bytes, or -1 on failure, in which case
    // bytes stays empty.
    int32_t result;
    std::string bytes;  // the first `result` bytes of the area
};

// Differs from the zero filling, so even a stray NUL past the capacity is noticed.
constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardCount = 4;

// Takes the decoder as a parameter so that Base64Decode and Base64DecodeWord get the same checks.
// The decoder is given no text length, so a case's text must not contain a NUL.
Decoded DecodeInto(int32_t (*decode)(const char*, uint8_t*, size_t), const std::string& text,
                   size_t capacity) {
    std::vector<uint8_t> area(capacity + kGuardCount, kGuard);
    std::fill(area.begin(), area.begin() + static_cast<std::ptrdiff_t>(capacity), 0);
    const int32_t result = decode(text.c_str(), area.data(), capacity);
    for (size_t i = capacity; i < area.size(); ++i) {
        EXPECT_EQ(area[i], kGuard)
            << "wrote past the capacity at " << i << " for \"" << text << "\"";
    }
    Decoded d{result, {}};
    if (result >= 0) {
        const auto n = static_cast<size_t>(result);
        d.bytes.assign(reinterpret_cast<const char*>(area.data()), n);
        // A zero-filled area always holds the data followed by a NUL.
        if (n < capacity) {
            EXPECT_EQ(area[n], 0) << "byte after the data for \"" << text << "\"";
        }
    }
    return d;
}

TEST(Base64, PublishedVectorsEncodeAndDecode) {
    struct Case {
        std::string bytes;
        const char* text;
    };
    // The case with NULs inside passes its length of 10 explicitly; built from the bare literal it
    // would be empty.
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0user\0pass", 10), "AHVzZXIAcGFzcw=="},
        {"Username:", "VXNlcm5hbWU6"},
        {"Password:", "UGFzc3dvcmQ6"},
        {"<1896.697170952@postoffice.reston.mci.net>",
         "PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Encode(c.bytes), c.text);
        // One byte more than the data is needed by the padded cases: "Zg==" yields one byte but
        // takes a capacity of 2.
        const Decoded d = DecodeInto(Base64Decode, c.text, c.bytes.size() + 1);
        EXPECT_EQ(d.result, static_cast<int32_t>(c.bytes.size())) << c.text;
        EXPECT_EQ(d.bytes, c.bytes) << c.text;
    }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryRemainder) {
    std::string bytes;
    // Because 167 is odd, the first 256 steps give 256 different values, so 300 bytes contain each
    // byte value at least once.
    for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>((i * 167 + 13) & 0xFF));
    for (size_t length = 0; length <= bytes.size(); ++length) {
        const std::string input = bytes.substr(0, length);
        const std::string text = Encode(input);
        // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. ASSERT ends the
        // test at the first wrong length instead of repeating the failure for the rest.
        ASSERT_EQ(text.size(), (length + 2) / 3 * 4) << length;
        const Decoded d = DecodeInto(Base64Decode, text, length + 1);
        ASSERT_EQ(d.result, static_cast<int32_t>(length)) << text;
        ASSERT_EQ(d.bytes, input) << text;
    }
}

TEST(Base64, DecoderStrictness) {
    struct Case {
        std::string text;
        int32_t result;
        std::string bytes;
    };
    // For the left-over bits: 'g' is 32, binary 100000, so "Zg==" leaves four zero bits, while 'h'
    // is 33 and leaves 0001, which is rejected. With one '=' two bits are left over: '8' is 60 and
    // ends in 00, '9' is 61 and ends in 01.
    const Case cases[] = {
        // Whitespace is skipped wherever it stands.
        {"Z m\t9\rv\n", 3, "foo"},
        {"\v\fZm9v \r\n", 3, "foo"},
        {"Zg= \t=", 1, "f"},
        {"Zg==\r\n \t", 1, "f"},
        {"", 0, ""},
        {" \t\r\n", 0, ""},
        // Padding.
        {"Zm9", -1, ""},
        {"Z", -1, ""},
        {"Zm8=", 2, "fo"},
        {"Zg==", 1, "f"},
        {"Zg=", -1, ""},
        {"Zg=x", -1, ""},
        {"=", -1, ""},
        {"====", -1, ""},
        {"Z===", -1, ""},
        {"Zm9v=", -1, ""},
        {"Zm9vZ=", -1, ""},
        // Nothing but whitespace after the padding.
        {"Zg==x", -1, ""},
        {"Zm8=Zg==", -1, ""},
        {"Zm8==", -1, ""},
        {"Zg== *", -1, ""},
        // Bits left over below the last decoded byte must be zero.
        {"Zh==", -1, ""},
        {"Zm9=", -1, ""},
        {"ZmA=", 2, "f`"},
        {"ZmB=", -1, ""},
        // Characters outside the alphabet, and bytes above 127.
        {"*", -1, ""},
        {"Zm9v*", -1, ""},
        {"Zm-v", -1, ""},
        {"Zm_v", -1, ""},
        {"Zm9v\x80", -1, ""},
        {"\xffZm9v", -1, ""},
        {"Zm\xc3\xa9v", -1, ""},
    };
    for (const Case& c : cases) {
        // A capacity of 16 is more than any case here needs, so a -1 comes from the text alone.
        const Decoded d = DecodeInto(Base64Decode, c.text, 16);
        EXPECT_EQ(d.result, c.result) << '"' << c.text << '"';
        if (c.result >= 0) {
            EXPECT_EQ(d.bytes, c.bytes) << '"' << c.text << '"';
        }
    }
}

// Blanks before the word are skipped, and a space or tab after it ends the decoding, so what
// follows is not even checked.
TEST(Base64, DecodeWordTakesOnlyTheFirstWord) {
    struct Case {
        std::string text;
        int32_t word;   // Base64DecodeWord
        int32_t whole;  // Base64Decode of the same text
        std::string bytes;
    };
    // "Zm9 v" separates the two decoders: the word "Zm9" is an incomplete group and fails, while
    // the whole text skips the space and gives 3 bytes. In "Zm9v\tZg==" the word gives 3 bytes and
    // the whole text 3 + 1 = 4.
    const Case cases[] = {
        {"  \tZm9v rest*", 3, -1, "foo"},
        {"Zm9v\tZg==", 3, 4, "foo"},
        {"Zg== Zg==", 1, -1, "f"},
        {"Zm\r\n9v x", 3, -1, "foo"},  // line ends inside the word are whitespace to it
        {"\t \t", 0, 0, ""},
        {"* Zm9v", -1, -1, ""},
        {"Zm9 v", -1, 3, ""},
    };
    for (const Case& c : cases) {
        const Decoded word = DecodeInto(Base64DecodeWord, c.text, 16);
        EXPECT_EQ(word.result, c.word) << '"' << c.text << '"';
        // The expected bytes are those of the first word; the whole text is compared by its result
        // only.
        if (c.word >= 0) {
            EXPECT_EQ(word.bytes, c.bytes) << '"' << c.text << '"';
        }
        EXPECT_EQ(DecodeInto(Base64Decode, c.text, 16).result, c.whole) << '"' << c.text << '"';
    }
}

// Positions 1 and 2 of a group write one byte ahead: complete groups may fill
// the capacity, a padded group stops one byte short of it.
TEST(Base64, DecodeCapacityExactToTheByte) {
    struct Case {
        std::string text;
        size_t capacity;
        int32_t result;
    };
    const std::string a7998(7998, 'a');
    const std::string a7999(7999, 'a');
    const std::string a8000(8000, 'a');
    // 7998 bytes are 2666 full groups and need no spare byte. 7999 leave a remainder of one, so
    // the padded end needs 8000 and just fits; 8000 leave a remainder of two and need 8001.
    const Case cases[] = {
        {"Zm9v", 3, 3},
        {"Zm9v", 2, -1},
        {"Zm9vYmFy", 6, 6},
        {"Zm9vYmFy", 5, -1},
        {"Zm8=", 3, 2},
        {"Zm8=", 2, -1},
        {"Zg==", 2, 1},
        {"Zg==", 1, -1},
        {"Zg==", 0, -1},
        {"", 0, 0},
        {Encode(a7998), 8000, 7998},
        {Encode(a7999), 8000, 7999},
        {Encode(a8000), 8000, -1},
        {Encode(a8000), 8001, 8000},
    };
    for (const Case& c : cases) {
        const Decoded d = DecodeInto(Base64Decode, c.text, c.capacity);
        EXPECT_EQ(d.result, c.result) << c.text.size() << " characters, capacity " << c.capacity;
    }
}

// On failure the complete groups that fitted stay written without a NUL.
TEST(Base64, EncodeCapacityExactToTheByte) {
    struct Case {
        std::string bytes;
        size_t capacity;
        int32_t result;
        std::string written;  // what the area holds, up to the first '#'
    };
    const std::string x5997(5997, 'x');
    const std::string x5998(5998, 'x');
    // Success needs the characters plus a NUL. 5997 bytes make 1999 groups, 7996 characters, and
    // fit in 8000; 5998 make 2000 groups, so all 8000 characters are written but the NUL has no
    // room and the result is -1. The long expected texts come from Encode, so these cases test the
    // capacity, not the alphabet.
    const Case cases[] = {
        {"foo", 5, 4, std::string("Zm9v\0", 5)},
        {"foo", 4, -1, "Zm9v"},
        {"foo", 3, -1, ""},
        {"foobar", 8, -1, "Zm9vYmFy"},
        {"foobar", 7, -1, "Zm9v"},
        {"fooba", 9, 8, std::string("Zm9vYmE=\0", 9)},
        {"fooba", 8, -1, "Zm9vYmE="},
        {"fooba", 7, -1, "Zm9v"},
        {"f", 4, -1, "Zg=="},
        {"", 1, 0, std::string("\0", 1)},
        {"", 0, -1, ""},
        {x5997, 8000, 7996, Encode(x5997) + std::string("\0", 1)},
        {x5998, 8000, -1, Encode(x5998)},
        {x5998, 8001, 8000, Encode(x5998) + std::string("\0", 1)},
    };
    for (const Case& c : cases) {
        // The extra '#' cells lie beyond the capacity given to the encoder; text running on into
        // them would make the string compared below too long.
        std::vector<char> area(c.capacity + kGuardCount, '#');
        const int32_t result = Base64Encode(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                            c.bytes.size(), area.data(), c.capacity);
        EXPECT_EQ(result, c.result) << c.bytes.size() << " bytes, capacity " << c.capacity;
        // A NUL does not stop this scan, so the comparison also shows whether a terminator was
        // written: it is expected on success and must be absent after a failure.
        size_t end = 0;
        while (end < area.size() && area[end] != '#') ++end;
        EXPECT_EQ(std::string(area.data(), end), c.written)
            << c.bytes.size() << " bytes, capacity " << c.capacity;
    }
}

}  // namespace
}  // namespace ovt::auth
