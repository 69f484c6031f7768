// An IPv4 or IPv6 address as bytes, with the strict text forms the balancer's
// header and the trusted-network list use: a dotted quad of four decimal
// numbers 0..255 without leading zeros; IPv6 as up to eight groups of one to
// four hex digits, at most one "::", optionally ending in a dotted quad.
// Formatting gives the dotted quad, and for IPv6 the canonical form of
// RFC 5952 (lower case, no leading zeros, the longest run of two or more zero
// groups as "::", the first of equal runs), with ::ffff:a.b.c.d for an
// IPv4-mapped address.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovt::net::proxy {

struct IpAddress {
    enum class Family : uint8_t { kIpv4, kIpv6 };

    Family family = Family::kIpv4;
    // Network byte order; an IPv4 address uses the first four bytes, the rest are zero.
    std::array<uint8_t, 16> bytes{};

    static IpAddress Ipv4(const uint8_t* four);
    static IpAddress Ipv6(const uint8_t* sixteen);

    bool is_ipv4() const { return family == Family::kIpv4; }
    size_t size() const { return is_ipv4() ? 4 : 16; }
    // ::ffff:a.b.c.d
    bool IsIpv4Mapped() const;
    // The IPv4 address an IPv4-mapped IPv6 address carries; any other address as it is.
    IpAddress Unmapped() const;
    // The address in the 16-byte space: IPv4 as ::ffff:a.b.c.d, IPv6 as it is.
    std::array<uint8_t, 16> AsIpv6Bytes() const;

    std::string ToString() const;

    bool operator==(const IpAddress&) const = default;
};

// Either form; nullopt for anything else (no surrounding space, no zone, no prefix).
std::optional<IpAddress> ParseIpAddress(std::string_view text);
std::optional<IpAddress> ParseIpv4Address(std::string_view text);
std::optional<IpAddress> ParseIpv6Address(std::string_view text);

// A decimal number 0..max without sign or leading zeros ("0" itself is fine).
std::optional<uint32_t> ParseDecimal(std::string_view text, uint32_t max);

}  // namespace ovt::net::proxy
