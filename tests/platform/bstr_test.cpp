#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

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

// Freed blocks are reused for later strings of a similar size: whatever
// block a string gets, it holds its own length, characters and terminator,
// across every size and in any order of freeing, also when freed by another
// thread than the one that made it.
TEST(Bstr, ReusedBlocksHoldEachStringWhole) {
    auto make = [](UINT length, OLECHAR fill) {
        std::u16string text(length, fill);
        return SysAllocStringLen(text.data(), length);
    };
    auto whole = [](BSTR s, UINT length, OLECHAR fill) {
        return SysStringLen(s) == length && StoredPrefix(s) == length * 2 &&
               View(s) == std::u16string(length, fill) && s[length] == 0;
    };
    for (int round = 0; round < 3; ++round) {
        std::vector<BSTR> strings;
        for (UINT length = 0; length < 160; ++length) {
            strings.push_back(make(length, static_cast<OLECHAR>(u'a' + round)));
        }
        // Free every other one, then make strings of other lengths into those blocks.
        for (size_t i = 0; i < strings.size(); i += 2) SysFreeString(strings[i]);
        for (size_t i = 0; i < strings.size(); i += 2) {
            const auto length = static_cast<UINT>(strings.size() - 1 - i);
            strings[i] = make(length, u'z');
            ASSERT_TRUE(whole(strings[i], length, u'z')) << length;
        }
        for (size_t i = 1; i < strings.size(); i += 2) {
            ASSERT_TRUE(whole(strings[i], static_cast<UINT>(i), static_cast<OLECHAR>(u'a' + round)))
                << i;
        }
        BSTR zeroed = SysAllocStringLen(nullptr, 20);  // a reused block comes back zeroed
        EXPECT_EQ(View(zeroed), std::u16string(20, u'\0'));
        SysFreeString(zeroed);
        // The other half goes back on a thread of its own, which then ends.
        std::thread([&] {
            for (size_t i = 1; i < strings.size(); i += 2) SysFreeString(strings[i]);
            BSTR late = make(10, u'q');
            EXPECT_TRUE(whole(late, 10, u'q'));
            SysFreeString(late);
        }).join();
        for (size_t i = 0; i < strings.size(); i += 2) SysFreeString(strings[i]);
    }
}

}  // namespace
