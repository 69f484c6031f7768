// The addresses allowed to send the balancer's header: single addresses and
// CIDR ranges of either family, written as one comma-separated text
// ("10.0.0.0/8, 192.0.2.7, 2001:db8::/32"). Spaces and tabs around an entry
// are ignored; host bits below a range's prefix are ignored too. An empty
// text means the loopback networks 127.0.0.0/8 and ::1.
//
// Both families are compared in the IPv6 space, an IPv4 address as
// ::ffff:a.b.c.d: an IPv4-mapped peer matches the IPv4 ranges, and an IPv6
// range that covers the mapped space (such as ::/0) matches IPv4 peers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/proxy/ip_address.h"

namespace ovt::net::proxy {

class TrustedNetworks {
  public:
    // Loopback only, as for an empty text.
    TrustedNetworks();

    // Replaces nothing on failure: returns false with `error` naming the bad entry.
    static bool Parse(std::string_view text, TrustedNetworks& out, std::string& error);

    bool Contains(const IpAddress& address) const;
    // False for text that is no address.
    bool Contains(std::string_view address) const;

  private:
    struct Range {
        std::array<uint8_t, 16> prefix;  // host bits cleared
        uint8_t bits;                    // in the IPv6 space
    };
    std::vector<Range> ranges_;
};

}  // namespace ovt::net::proxy
