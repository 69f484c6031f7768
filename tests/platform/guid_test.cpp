/*
 * Checks conversion between GUIDs and their braced text form in both directions. StringFromGUID2
 * writes upper case, the two parsers accept either case, and the round trip feeds the writer's
 * output to a parser. Failures must leave the output as it was.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ovt/types.h"

namespace {

constexpr GUID kSample = {
    0x1cf2b120, 0x547d, 0x101b, {0x8e, 0x65, 0x08, 0x00, 0x2b, 0x2b, 0xd1, 0x19}};

TEST(StringFromGUID2, WritesBracedUpperCaseText) {
    // Two braces, 32 digits and 4 dashes make 38 characters; the NUL is the 39th.
    OLECHAR text[39];
    ASSERT_EQ(StringFromGUID2(kSample, text, 39), 39);
    EXPECT_EQ(std::u16string_view(text), u"{1CF2B120-547D-101B-8E65-08002B2BD119}");

    // One short: the text would fit but not its NUL, so nothing at all is written.
    OLECHAR small[38] = {u'x'};
    EXPECT_EQ(StringFromGUID2(kSample, small, 38), 0);
    EXPECT_EQ(small[0], u'x');
}

TEST(GuidFromString, ReadsEitherCaseAndRoundTrips) {
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromString(u"{1cf2b120-547d-101b-8E65-08002b2bD119}", &clsid), S_OK);
    EXPECT_EQ(clsid, kSample);

    // Leading zeros and bytes above 0x7F catch lost padding and sign extension.
    const GUID edges = {0xFFFFFFFF, 0x0000, 0xABCD, {0, 1, 2, 3, 0xFC, 0xFD, 0xFE, 0xFF}};
    OLECHAR text[39];
    ASSERT_EQ(StringFromGUID2(edges, text, 39), 39);
    IID iid{};
    ASSERT_EQ(IIDFromString(text, &iid), S_OK);
    EXPECT_EQ(iid, edges);
}

TEST(GuidFromString, RejectsAnyOtherForm) {
    const char16_t* const kBad[] = {
        u"",
        u"1CF2B120-547D-101B-8E65-08002B2BD119",     // no braces
        u"{1CF2B120-547D-101B-8E65-08002B2BD119",    // no closing brace
        u"(1CF2B120-547D-101B-8E65-08002B2BD119)",   // wrong brackets
        u"{1CF2B120-547D-101B-8E65-08002B2BD119}x",  // trailing text
        u"{1CF2B120-547D-101B-8E65-08002B2BD11}",    // one digit short
        u"{1CF2B120 547D-101B-8E65-08002B2BD119}",   // space for a dash
        u"{1CF2B12-0547D-101B-8E65-08002B2BD119}",   // dash misplaced
        u"{1CF2B120-547D-101B-8E65-08002B2BD11G}",   // not hexadecimal
        u"{+CF2B120-547D-101B-8E65-08002B2BD119}",
        u"{ovtSmtpSrv.ovtSmtpServer}",
    };
    for (const char16_t* text : kBad) {
        SCOPED_TRACE(std::string(text, text + std::char_traits<char16_t>::length(text)));
        // Starting from a known value exposes a parser that stores fields before it has checked
        // the whole text.
        CLSID clsid = kSample;
        // The same bad text gives a different code from each function.
        EXPECT_EQ(CLSIDFromString(text, &clsid), CO_E_CLASSSTRING);
        EXPECT_EQ(clsid, kSample);
        IID iid = kSample;
        EXPECT_EQ(IIDFromString(text, &iid), E_INVALIDARG);
        EXPECT_EQ(iid, kSample);
    }
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromString(nullptr, &clsid), CO_E_CLASSSTRING);
    EXPECT_EQ(IIDFromString(u"{1CF2B120-547D-101B-8E65-08002B2BD119}", nullptr), E_INVALIDARG);
}

}  // namespace
