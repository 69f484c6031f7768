/*
 * Checks the conversions between UTF-8 and UTF-16, with std::string types and with BSTRs. Two
 * tables pair an input with its exact output; the narrow table drives both NarrowToWide and
 * NarrowToBstr, so the two decoders are held to the same replacements. Bad input never fails a
 * conversion here: it becomes U+FFFD. The forms differ at an embedded NUL, which the string
 * functions keep and the BSTR functions treat as the end.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ovt/oleauto.h"
#include "ovt/text.h"

namespace {

using namespace std::string_view_literals;

// The views carry their own length, so a row with an embedded NUL needs sv literals; a plain
// literal would end at the NUL. The first field labels a failure.
struct NarrowCase {
    const char* what;
    std::string_view bytes;
    std::u16string_view wide;
};

// Invalid input is replaced one maximal bad subpart at a time.
const NarrowCase kNarrowCases[] = {
    {"ascii", "Hello, world", u"Hello, world"},
    {"two bytes", "caf\xC3\xA9", u"caf\u00E9"},
    {"three bytes", "\xE2\x82\xAC", u"\u20AC"},
    {"four bytes become a pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
    {"largest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    {"embedded NUL kept", "a\0b"sv, u"a\0b"sv},
    {"lone continuation", "a\x80z", u"a\uFFFDz"},
    {"two continuations", "\x80\xBF", u"\uFFFD\uFFFD"},
    {"truncated at the end", "a\xE2\x82", u"a\uFFFD"},
    {"truncated before ASCII", "\xE2\x82z", u"\uFFFDz"},
    {"truncated before a lead", "\xC3\xC3\xA9", u"\uFFFD\u00E9"},
    {"overlong two bytes", "\xC0\xAF", u"\uFFFD\uFFFD"},
    {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
    {"overlong four bytes", "\xF0\x80\x80\xAF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"encoded high surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
    {"encoded low surrogate", "\xED\xBF\xBF", u"\uFFFD\uFFFD\uFFFD"},
    {"last before surrogates", "\xED\x9F\xBF", u"\uD7FF"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"never a lead", "\xF5\xFF", u"\uFFFD\uFFFD"},
};

TEST(NarrowToWide, ConvertsAndReplacesInvalidSequences) {
    for (const auto& c : kNarrowCases) {
        EXPECT_EQ(ovt::NarrowToWide(c.bytes), c.wide) << c.what;
    }
}

// The BSTR form decodes on its own: the same text, cut at the first NUL.
TEST(NarrowToBstr, ConvertsAndReplacesAsNarrowToWide) {
    // Where a row has no NUL, find gives npos and substr keeps the whole text. For "a\0b" the
    // expected result is just "a".
    for (const auto& c : kNarrowCases) {
        BSTR text = ovt::NarrowToBstr(c.bytes);
        ASSERT_NE(text, nullptr) << c.what;
        EXPECT_EQ(std::u16string_view(text, SysStringLen(text)),
                  c.wide.substr(0, c.wide.find(u'\0')))
            << c.what;
        // The terminator lies one past the counted length and must be there for code that reads
        // the BSTR as a plain wide string.
        EXPECT_EQ(text[SysStringLen(text)], u'\0') << c.what;
        SysFreeString(text);
    }
}

struct WideCase {
    const char* what;
    std::u16string_view wide;
    std::string_view bytes;
};

const WideCase kWideCases[] = {
    {"ascii", u"MAIL FROM:<a@b>", "MAIL FROM:<a@b>"},
    {"two bytes", u"\u00E9", "\xC3\xA9"},
    {"three bytes", u"\uFFFF", "\xEF\xBF\xBF"},
    {"pair", u"x\U0001F600y", "x\xF0\x9F\x98\x80y"},
    {"embedded NUL kept", u"a\0b"sv, "a\0b"sv},
    {"unpaired high at the end", u"a\xD83D", "a\xEF\xBF\xBD"},
    {"unpaired high before text", u"\xD83Dz", "\xEF\xBF\xBDz"},
    {"two highs then a low", u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    {"unpaired low", u"\xDE00z", "\xEF\xBF\xBDz"},
    {"reversed pair", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
};

TEST(WideToNarrow, ConvertsAndReplacesUnpairedSurrogates) {
    for (const auto& c : kWideCases) {
        EXPECT_EQ(ovt::WideToNarrow(c.wide), c.bytes) << c.what;
    }
}

// Holds only for valid text, since a replaced unit cannot be recovered. The sample has characters
// of one, two, three and four UTF-8 bytes.
TEST(TextConversion, ValidTextRoundTrips) {
    const std::u16string text = u"Gr\u00FC\u00DFe \u4E16\u754C \U0001F600 \U0010FFFF";
    EXPECT_EQ(ovt::NarrowToWide(ovt::WideToNarrow(text)), text);
}

TEST(BstrToNarrow, StopsAtFirstNulAndTakesNullAsEmpty) {
    EXPECT_EQ(ovt::BstrToNarrow(nullptr), "");

    const OLECHAR chars[] = {u'a', u'\u00E9', u'\0', u'z'};
    // The explicit length of 4 stores the NUL and the "z" after it, so the cut seen below is made
    // by BstrToNarrow and not by the allocation.
    BSTR withNul = SysAllocStringLen(chars, 4);
    EXPECT_EQ(ovt::BstrToNarrow(withNul), "a\xC3\xA9");
    SysFreeString(withNul);

    BSTR empty = SysAllocString(u"");
    EXPECT_EQ(ovt::BstrToNarrow(empty), "");
    SysFreeString(empty);
}

TEST(NarrowToBstr, StopsAtFirstNulAndConverts) {
    BSTR text = ovt::NarrowToBstr("ok\xC3\xA9\0tail"sv);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string_view(text, SysStringLen(text)), u"ok\u00E9");
    SysFreeString(text);

    BSTR invalid = ovt::NarrowToBstr("\xFF");
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(std::u16string_view(invalid, SysStringLen(invalid)), u"\uFFFD");
    SysFreeString(invalid);

    // Text that starts with a NUL gives an allocated BSTR of length 0, not a null pointer, and it
    // still has to be freed.
    BSTR empty = ovt::NarrowToBstr("\0x"sv);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    SysFreeString(empty);
}

}  // namespace
