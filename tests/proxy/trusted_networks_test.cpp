// The trusted-network list: which peers each list admits, at the edges of its
// ranges and across the two families, and the entries it refuses.
#include "net/proxy/trusted_networks.h"

#include <gtest/gtest.h>

#include <string>

namespace ovt::net::proxy {
namespace {

struct Membership {
    const char* list;
    const char* address;
    bool trusted;
};

TEST(TrustedNetworksTest, AdmitsExactlyTheListedRanges) {
    const Membership cases[] = {
        // Empty: loopback only.
        {"", "127.0.0.1", true},
        {"", "127.255.255.255", true},
        {"", "126.255.255.255", false},
        {"", "128.0.0.0", false},
        {"", "::1", true},
        {"", "::ffff:127.0.0.2", true},
        {"", "::2", false},
        {"", "::", false},
        {" \t", "127.0.0.1", true},
        {" \t", "10.0.0.1", false},
        // A single address is a full-length range.
        {"192.0.2.7", "192.0.2.7", true},
        {"192.0.2.7", "192.0.2.6", false},
        {"192.0.2.7/32", "192.0.2.7", true},
        {"192.0.2.7/32", "192.0.2.8", false},
        {"2001:db8::1", "2001:db8::1", true},
        {"2001:db8::1/128", "2001:db8::1", true},
        {"2001:db8::1/128", "2001:db8::", false},
        // Prefixes on and off byte boundaries; host bits in the entry ignored.
        {"10.0.0.0/8", "10.255.255.255", true},
        {"10.0.0.0/8", "11.0.0.0", false},
        {"10.0.0.0/8", "9.255.255.255", false},
        {"10.0.0.0/9", "10.127.255.255", true},
        {"10.0.0.0/9", "10.128.0.0", false},
        {"10.1.2.3/8", "10.200.0.1", true},
        {"192.0.2.6/31", "192.0.2.7", true},
        {"192.0.2.6/31", "192.0.2.8", false},
        {"2001:db8::/32", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {"2001:db8::/32", "2001:db9::", false},
        {"2001:db8::/127", "2001:db8::1", true},
        {"2001:db8::/127", "2001:db8::2", false},
        {"2001:db8::/33", "2001:db8:7fff::", true},
        {"2001:db8::/33", "2001:db8:8000::", false},
        // /0 covers its own family.
        {"0.0.0.0/0", "1.2.3.4", true},
        {"0.0.0.0/0", "255.255.255.255", true},
        {"0.0.0.0/0", "::ffff:1.2.3.4", true},
        {"0.0.0.0/0", "2001:db8::1", false},
        {"0.0.0.0/0", "::1", false},
        {"::/0", "2001:db8::1", true},
        {"::/0", "1.2.3.4", true},
        // IPv4-mapped peers match IPv4 ranges; other IPv6 forms of the bits do not.
        {"10.0.0.0/8", "::ffff:10.1.2.3", true},
        {"10.0.0.0/8", "::ffff:11.1.2.3", false},
        {"10.0.0.0/8", "::a01:203", false},
        {"::ffff:10.0.0.0/104", "10.9.8.7", true},
        {"::ffff:10.0.0.0/104", "11.9.8.7", false},
        {"::ffff:10.0.0.1", "10.0.0.1", true},
        // Several entries, with spaces and tabs around them.
        {" 10.0.0.1 ,\t2001:db8::/64 , 192.168.0.0/16", "192.168.44.1", true},
        {" 10.0.0.1 ,\t2001:db8::/64 , 192.168.0.0/16", "2001:db8::99", true},
        {" 10.0.0.1 ,\t2001:db8::/64 , 192.168.0.0/16", "10.0.0.1", true},
        {" 10.0.0.1 ,\t2001:db8::/64 , 192.168.0.0/16", "10.0.0.2", false},
        // A list replaces loopback rather than adding to it.
        {"10.0.0.1", "127.0.0.1", false},
        {"10.0.0.1", "::1", false},
        // Text that is no address is never trusted.
        {"0.0.0.0/0", "localhost", false},
        {"0.0.0.0/0", "", false},
        {"0.0.0.0/0", "1.2.3.4 ", false},
    };
    for (const Membership& c : cases) {
        TrustedNetworks networks;
        std::string error;
        ASSERT_TRUE(TrustedNetworks::Parse(c.list, networks, error)) << c.list << ": " << error;
        EXPECT_EQ(networks.Contains(std::string_view(c.address)), c.trusted)
            << "\"" << c.list << "\" with " << c.address;
        if (const auto address = ParseIpAddress(c.address)) {
            EXPECT_EQ(networks.Contains(*address), c.trusted) << c.list << " with " << c.address;
        }
    }
}

TEST(TrustedNetworksTest, ADefaultListTrustsLoopbackOnly) {
    const TrustedNetworks networks;
    EXPECT_TRUE(networks.Contains("127.0.0.1"));
    EXPECT_TRUE(networks.Contains("::1"));
    EXPECT_FALSE(networks.Contains("192.0.2.1"));
}

struct BadList {
    const char* list;
    const char* entry;  // the entry the error names
};

TEST(TrustedNetworksTest, RefusesBadEntriesNamingThemAndKeepsTheOldList) {
    const BadList cases[] = {
        {"10.0.0.0/33", "10.0.0.0/33"},
        {"::/129", "::/129"},
        {"10.0.0.0/", "10.0.0.0/"},
        {"10.0.0.0/08", "10.0.0.0/08"},
        {"10.0.0.0/-1", "10.0.0.0/-1"},
        {"10.0.0.0/8/8", "10.0.0.0/8/8"},
        {"/8", "/8"},
        {"example.com", "example.com"},
        {"10.0.0.256", "10.0.0.256"},
        {"1.2.3.4 5.6.7.8", "1.2.3.4 5.6.7.8"},
        {"1.2.3.4;5.6.7.8", "1.2.3.4;5.6.7.8"},
        {"10.0.0.1, fe80::1%lo ,::1", "fe80::1%lo"},
        {"10.0.0.1,,::1", ""},
        {"10.0.0.1,", ""},
        {",", ""},
    };
    for (const BadList& c : cases) {
        TrustedNetworks networks;
        std::string error;
        ASSERT_TRUE(TrustedNetworks::Parse("192.0.2.0/24", networks, error));
        EXPECT_FALSE(TrustedNetworks::Parse(c.list, networks, error)) << c.list;
        EXPECT_NE(error.find("\"" + std::string(c.entry) + "\""), std::string::npos)
            << c.list << ": " << error;
        EXPECT_TRUE(networks.Contains("192.0.2.1")) << c.list;
        EXPECT_FALSE(networks.Contains("127.0.0.1")) << c.list;
    }
}

}  // namespace
}  // namespace ovt::net::proxy
