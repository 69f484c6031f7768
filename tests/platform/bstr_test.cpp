/*
 * Exercises the BSTR functions against the memory layout their callers rely on: a 32-bit byte
 * count in front of the characters and a NUL behind them that the count leaves out. View builds
 * its text from the stored length, so embedded NULs take part in comparisons, while StoredPrefix
 * reads the raw count. Strings are given back with SysFreeString, which also takes null.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "ovt/oleauto.h"

namespace {

std::u16string_view View(BSTR s) {
    return {s, SysStringLen(s)};
}

uint32_t StoredPrefix(BSTR s) {
    uint32_t prefix;
    // The pointer addresses the first character, so the count lies four bytes lower.
    std::memcpy(&prefix, reinterpret_cast<const char*>(s) - sizeof prefix, sizeof prefix);
    return prefix;
}

TEST(Bstr, LayoutIsBytePrefixCharactersAndNul) {
    BSTR s = SysAllocString(u"hello");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(StoredPrefix(s), 10u);
    EXPECT_EQ(SysStringLen(s), 5u);
    EXPECT_EQ(SysStringByteLen(s), 10u);
    EXPECT_EQ(s[5], u'\0');
    EXPECT_EQ(View(s), u"hello");
    SysFreeString(s);
}

TEST(Bstr, NullIsTheEmptyString) {
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);

    BSTR empty = SysAllocString(u"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    EXPECT_EQ(empty[0], u'\0');
    SysFreeString(empty);
}

TEST(Bstr, LengthFormKeepsEmbeddedNulsAndZeroesWithoutText) {
    const OLECHAR chars[] = {u'a', u'\0', u'b'};
    BSTR s = SysAllocStringLen(chars, 3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(View(s), std::u16string_view(chars, 3));
    EXPECT_EQ(s[3], u'\0');
    SysFreeString(s);

    BSTR blank = SysAllocStringLen(nullptr, 4);
    ASSERT_NE(blank, nullptr);
    EXPECT_EQ(View(blank), std::u16string_view(u"\0\0\0\0", 4));
    SysFreeString(blank);

    BSTR part = SysAllocStringLen(u"truncate", 5);
    EXPECT_EQ(View(part), u"trunc");
    EXPECT_EQ(part[5], u'\0');
    SysFreeString(part);
}

TEST(Bstr, ByteLengthFormKeepsOddLengths) {
    BSTR s = SysAllocStringByteLen("abc", 3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringByteLen(s), 3u);
    // Three bytes hold one whole character, 3 / 2 = 1; the odd byte shows up only in the byte
    // length.
    EXPECT_EQ(SysStringLen(s), 1u);
    EXPECT_EQ(std::memcmp(s, "abc\0\0", 5), 0);
    SysFreeString(s);
}

TEST(Bstr, HugeLengthsFailInsteadOfWrapping) {
    // 0x7FFFFFFF characters take 0xFFFFFFFE bytes; adding the prefix and the NUL in 32 bits would
    // wrap to 4.
    EXPECT_EQ(SysAllocStringLen(nullptr, 0x7FFFFFFFu), nullptr);
    EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
}

TEST(Bstr, ReAllocReplacesAndMayReadFromTheOldString) {
    BSTR s = SysAllocString(u"first value");
    // The copy has to be complete before the old string is freed.
    ASSERT_TRUE(SysReAllocString(&s, s + 6));  // the text lies inside the old string
    EXPECT_EQ(View(s), u"value");

    ASSERT_TRUE(SysReAllocStringLen(&s, s, 3));
    EXPECT_EQ(View(s), u"val");

    ASSERT_TRUE(SysReAllocString(&s, nullptr));
    EXPECT_EQ(s, nullptr);

    EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
    EXPECT_FALSE(SysReAllocStringLen(nullptr, u"x", 1));
    SysFreeString(s);
}

}  // namespace
