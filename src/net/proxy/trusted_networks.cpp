/*
 * Turns a comma-separated list of addresses and prefixes into ranges and tests addresses against
 * them. Everything is compared in the 16-byte IPv6 space, so an IPv4 range also matches the
 * IPv4-mapped form of its addresses. Parse replaces the list only when every entry is good, and
 * Contains scans the ranges until one matches.
 */
#include "net/proxy/trusted_networks.h"

#include <optional>
#include <utility>

namespace ovt::net::proxy {

namespace {

constexpr size_t kMappedBits = 96;

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Whether the first `bits` bits of `a` and `b` agree.
bool SamePrefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, size_t bits) {
    // Whole bytes first, then the remaining high bits under a mask. With 128 bits `i` ends at 16,
    // so the return on zero bits must precede the masked read.
    size_t i = 0;
    for (; bits >= 8; bits -= 8, ++i) {
        if (a[i] != b[i]) return false;
    }
    if (bits == 0) return true;
    const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - bits));
    return (a[i] & mask) == (b[i] & mask);
}

// For 12 bits byte 0 stays, byte 1 is masked with 0xF0, and later bytes get a mask of 0.
void ClearHostBits(std::array<uint8_t, 16>& bytes, size_t bits) {
    for (size_t i = 0; i < 16; ++i) {
        if (bits >= 8) {
            bits -= 8;
        } else {
            bytes[i] &= static_cast<uint8_t>(0xFF << (8 - bits));
            bits = 0;
        }
    }
}

}  // namespace

TrustedNetworks::TrustedNetworks() {
    std::string unused;
    // The text must not be blank: Parse answers blank text by constructing a default object, which
    // would come back here without end.
    Parse("127.0.0.0/8,::1", *this, unused);
}

bool TrustedNetworks::Parse(std::string_view text, TrustedNetworks& out, std::string& error) {
    if (Trim(text).empty()) {
        out = TrustedNetworks();
        return true;
    }
    // Collected locally so that a bad entry leaves `out` as it was.
    std::vector<Range> ranges;
    while (true) {
        const size_t comma = text.find(',');
        const std::string_view entry = Trim(text.substr(0, comma));
        auto bad = [&](const char* why) {
            error = "bad trusted network \"" + std::string(entry) + "\": " + why;
            return false;
        };
        if (entry.empty()) return bad("empty entry");

        const size_t slash = entry.find('/');
        const auto address = ParseIpAddress(entry.substr(0, slash));
        if (!address) return bad("not an IPv4 or IPv6 address");
        const uint32_t family_bits = address->is_ipv4() ? 32 : 128;
        uint32_t bits = family_bits;
        if (slash != std::string_view::npos) {
            const auto prefix = ParseDecimal(entry.substr(slash + 1), family_bits);
            if (!prefix)
                return bad(address->is_ipv4() ? "prefix length not 0..32"
                                              : "prefix length not 0..128");
            bits = *prefix;
        }
        Range range{address->AsIpv6Bytes(),
                    static_cast<uint8_t>(address->is_ipv4() ? kMappedBits + bits : bits)};
        ClearHostBits(range.prefix, range.bits);
        ranges.push_back(range);

        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    out.ranges_ = std::move(ranges);
    return true;
}

bool TrustedNetworks::Contains(const IpAddress& address) const {
    const std::array<uint8_t, 16> bytes = address.AsIpv6Bytes();
    for (const Range& range : ranges_) {
        if (SamePrefix(bytes, range.prefix, range.bits)) return true;
    }
    return false;
}

bool TrustedNetworks::Contains(std::string_view address) const {
    const std::optional<IpAddress> parsed = ParseIpAddress(address);
    // Text that is not an address belongs to no network, even when a range of zero bits is listed.
    return parsed && Contains(*parsed);
}

}  // namespace ovt::net::proxy
