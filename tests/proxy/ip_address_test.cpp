// Address text: the strict forms accepted, everything else refused, and the
// canonical text written back.
#include "net/proxy/ip_address.h"

#include <gtest/gtest.h>

#include <string>

namespace ovt::net::proxy {
namespace {

// One accepted spelling and the text ToString must give for it, so a single row checks both the
// parser and the writer.
struct Canonical {
    const char* text;
    const char* canonical;
};

TEST(IpAddressTest, ParsesAndWritesTheCanonicalForm) {
    // Where zero runs differ in length the longer is shortened, not the first: 1:0:0:2:0:0:0:3
    // keeps its two zeros and turns the three into "::". On input "::" may stand for one group, as
    // in 1:2:3:4:5:6:7::, which is written back with a plain 0.
    const Canonical cases[] = {
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"192.0.2.10", "192.0.2.10"},
        {"::", "::"},
        {"0:0:0:0:0:0:0:0", "::"},
        {"::1", "::1"},
        {"fe80::", "fe80::"},
        {"2001:DB8::A", "2001:db8::a"},
        {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"},
        // A single zero group is not shortened; of two equal runs the first is.
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        // IPv4-mapped addresses keep the dotted tail.
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"::FFFF:0102:0304", "::ffff:1.2.3.4"},
        {"0:0:0:0:0:ffff:0:0", "::ffff:0.0.0.0"},
        // Any other dotted tail is plain IPv6.
        {"::1.2.3.4", "::102:304"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const Canonical& c : cases) {
        const auto address = ParseIpAddress(c.text);
        ASSERT_TRUE(address.has_value()) << c.text;
        EXPECT_EQ(address->ToString(), c.canonical) << c.text;
        const bool ipv4 = std::string(c.text).find(':') == std::string::npos;
        EXPECT_EQ(address->is_ipv4(), ipv4) << c.text;
        // The canonical text reads back as the same address.
        EXPECT_EQ(ParseIpAddress(address->ToString()), address) << c.text;
    }
}

TEST(IpAddressTest, RefusesMalformedText) {
    const char* cases[] = {
        "",
        "1.2.3",
        "1.2.3.4.5",
        "256.1.1.1",
        "1.2.3.4294967297",
        "01.2.3.4",
        "1.2.3.00",
        "1..2.3",
        "+1.2.3.4",
        "1.2.3.-4",
        " 1.2.3.4",
        "1.2.3.4 ",
        "1.2.3.4/32",
        "1.2.3.a",
        ":::",
        ":",
        "1:2:3:4:5:6:7",
        "1:2:3:4:5:6:7:8:9",
        "1:2:3:4:5:6:7::8",
        "1::2::3",
        ":1:2:3:4:5:6:7",
        "1:2:3:4:5:6:7:",
        "12345::",
        "g::",
        "::1.2.3",
        "1.2.3.4::",
        "::1.2.3.4:5",
        "1:2:3:4:5:6:7:1.2.3.4",
        "::ffff:1.2.3.04",
        "fe80::1%eth0",
        "[::1]",
        "::1 ",
    };
    for (const char* text : cases) EXPECT_FALSE(ParseIpAddress(text).has_value()) << text;
}

TEST(IpAddressTest, UnmapsOnlyIpv4MappedAddresses) {
    const auto mapped = ParseIpAddress("::ffff:10.1.2.3");
    ASSERT_TRUE(mapped && mapped->IsIpv4Mapped());
    EXPECT_EQ(mapped->Unmapped(), ParseIpAddress("10.1.2.3"));
    // Widening is the way back from Unmapped: the plain address must give the very bytes that the
    // mapped text parsed to.
    EXPECT_EQ(ParseIpAddress("10.1.2.3")->AsIpv6Bytes(), mapped->bytes);

    for (const char* other : {"::a01:203", "::fffe:10.1.2.3", "10.1.2.3"}) {
        const auto address = ParseIpAddress(other);
        ASSERT_TRUE(address) << other;
        EXPECT_FALSE(address->IsIpv4Mapped()) << other;
        EXPECT_EQ(address->Unmapped(), address) << other;
    }
}

TEST(IpAddressTest, DecimalsHaveNoSignLeadingZeroOrOverflow) {
    // The limit is inclusive: 65535 passes here and 65536 is refused below. A lone 0 is a number,
    // while 00 and 025 fail for their leading zero.
    EXPECT_EQ(ParseDecimal("0", 65535), 0u);
    EXPECT_EQ(ParseDecimal("65535", 65535), 65535u);
    EXPECT_EQ(ParseDecimal("4294967295", 4294967295u), 4294967295u);
    for (const char* text : {"", "65536", "025", "00", "+1", "-1", "1 ", "99999999999"}) {
        EXPECT_FALSE(ParseDecimal(text, 65535).has_value()) << text;
    }
}

}  // namespace
}  // namespace ovt::net::proxy
