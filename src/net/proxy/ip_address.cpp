/*
 * Converts addresses between text and bytes in both directions. ParseIpAddress picks a form by
 * looking for a colon; the IPv6 parser cuts the text at "::", has ParseGroups read each side into
 * 16-bit groups, and a dotted tail goes back through ParseIpv4Address. Decimal parts pass through
 * ParseDecimal, so the ban on leading zeros is kept in one place. Nothing is shared between calls,
 * and failure is an empty optional, with -1 used only among the local helpers.
 */
#include "net/proxy/ip_address.h"

#include <cstring>

namespace ovt::net::proxy {

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Splits off the text before the next `separator` (all of it when there is none).
std::string_view TakeUntil(std::string_view& text, char separator) {
    // With no separator `at` is npos, so substr yields the whole text and the remainder becomes
    // empty.
    const size_t at = text.find(separator);
    std::string_view head = text.substr(0, at);
    text = at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
    return head;
}

// Groups of one to four hex digits separated by single colons, with no "::";
// a dotted quad may stand for the last two groups when `allow_ipv4_tail`.
// Writes 16-bit values to `out` and returns how many, or -1 when malformed
// or more than `room`.
int ParseGroups(std::string_view text, bool allow_ipv4_tail, uint16_t* out, int room) {
    // Empty text is valid here because either side of "::" may be empty; a caller without a gap
    // rejects the resulting count of 0 itself.
    if (text.empty()) return 0;
    int count = 0;
    while (true) {
        const size_t colon = text.find(':');
        const std::string_view group = text.substr(0, colon);
        if (colon == std::string_view::npos && allow_ipv4_tail &&
            group.find('.') != std::string_view::npos) {
            const auto tail = ParseIpv4Address(group);
            if (!tail || count + 2 > room) return -1;
            out[count++] = static_cast<uint16_t>(tail->bytes[0] << 8 | tail->bytes[1]);
            out[count++] = static_cast<uint16_t>(tail->bytes[2] << 8 | tail->bytes[3]);
            return count;
        }
        // An empty group means a leading, trailing or doubled colon. Checking `room` before the
        // write keeps `out` within its bounds, and the limit of four digits keeps `value` within
        // 16 bits.
        if (group.empty() || group.size() > 4 || count == room) return -1;
        uint16_t value = 0;
        for (char c : group) {
            const int digit = HexValue(c);
            if (digit < 0) return -1;
            value = static_cast<uint16_t>(value << 4 | digit);
        }
        out[count++] = value;
        if (colon == std::string_view::npos) return count;
        text.remove_prefix(colon + 1);
    }
}

}  // namespace

// Reads exactly four bytes; the other twelve stay zero from the initializer, which the defaulted
// comparison relies on because it compares all sixteen.
IpAddress IpAddress::Ipv4(const uint8_t* four) {
    IpAddress address;
    address.family = Family::kIpv4;
    std::memcpy(address.bytes.data(), four, 4);
    return address;
}

IpAddress IpAddress::Ipv6(const uint8_t* sixteen) {
    IpAddress address;
    address.family = Family::kIpv6;
    std::memcpy(address.bytes.data(), sixteen, 16);
    return address;
}

bool IpAddress::IsIpv4Mapped() const {
    return !is_ipv4() && std::memcmp(bytes.data(), kMappedPrefix, sizeof(kMappedPrefix)) == 0;
}

IpAddress IpAddress::Unmapped() const {
    return IsIpv4Mapped() ? Ipv4(bytes.data() + 12) : *this;
}

std::array<uint8_t, 16> IpAddress::AsIpv6Bytes() const {
    if (!is_ipv4()) return bytes;
    std::array<uint8_t, 16> mapped{};
    std::memcpy(mapped.data(), kMappedPrefix, sizeof(kMappedPrefix));
    std::memcpy(mapped.data() + 12, bytes.data(), 4);
    return mapped;
}

std::string IpAddress::ToString() const {
    auto dotted = [](const uint8_t* four) {
        std::string text;
        for (int i = 0; i < 4; ++i) {
            if (i > 0) text += '.';
            text += std::to_string(four[i]);
        }
        return text;
    };
    if (is_ipv4()) return dotted(bytes.data());
    // Must come before the grouping below, which would write the last four bytes as two hex
    // groups.
    if (IsIpv4Mapped()) return "::ffff:" + dotted(bytes.data() + 12);

    uint16_t groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    // The longest run of zero groups, the first of equal ones; a single zero stays.
    int best_start = -1, best_length = 1;
    // Starting from a best length of 1 with a strict comparison skips single zeros and keeps the
    // first of equal runs: 2001:db8:0:0:1:0:0:1 has runs of two at groups 2 and 5, and becomes
    // 2001:db8::1:0:0:1.
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int end = i;
        while (end < 8 && groups[end] == 0) ++end;
        if (end - i > best_length) {
            best_start = i;
            best_length = end - i;
        }
        i = end;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            text += "::";
            // The loop's own increment steps over the last group of the run.
            i += best_length - 1;
            continue;
        }
        // The "::" already separates the next group, so no further colon is added after it.
        if (!text.empty() && text.back() != ':') text += ':';
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int digit = groups[i] >> shift & 0xf;
            // Leading zero digits are dropped but the last digit is always written: 0x00a0 gives
            // "a0" and 0 gives "0".
            if (digit != 0 || started || shift == 0) {
                text += kHex[digit];
                started = true;
            }
        }
    }
    return text;
}

std::optional<uint32_t> ParseDecimal(std::string_view text, uint32_t max) {
    // Ten digits are enough for any 32-bit value and cannot overflow the 64-bit accumulator, so
    // comparing with `max` can wait until the end.
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > max) return std::nullopt;
    return static_cast<uint32_t>(value);
}

std::optional<IpAddress> ParseIpv4Address(std::string_view text) {
    uint8_t four[4];
    for (int i = 0; i < 4; ++i) {
        if (i < 3 && text.find('.') == std::string_view::npos) return std::nullopt;
        // The fourth part takes everything left, so in "1.2.3.4.5" it is "4.5" and ParseDecimal
        // refuses the dot.
        const std::string_view part = i < 3 ? TakeUntil(text, '.') : text;
        const auto value = ParseDecimal(part, 255);
        if (!value) return std::nullopt;
        four[i] = static_cast<uint8_t>(*value);
    }
    return IpAddress::Ipv4(four);
}

std::optional<IpAddress> ParseIpv6Address(std::string_view text) {
    uint16_t head[8], tail[8];
    int head_count = 0, tail_count = 0;
    const size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        head_count = ParseGroups(text, true, head, 8);
        if (head_count != 8) return std::nullopt;
    } else {
        const std::string_view before = text.substr(0, gap);
        const std::string_view after = text.substr(gap + 2);
        // Two gaps would leave the length of each undecided. The search starts after the first
        // gap, so ":::" passes this test and fails in ParseGroups on an empty group.
        if (after.find("::") != std::string_view::npos) return std::nullopt;
        // "::" stands for at least one zero group.
        head_count = ParseGroups(before, false, head, 7);
        if (head_count < 0) return std::nullopt;
        // The tail may use only what the head left of seven groups, so the two can never overlap.
        // The head takes no dotted quad, as that form is allowed only at the very end.
        tail_count = ParseGroups(after, true, tail, 7 - head_count);
        if (tail_count < 0) return std::nullopt;
    }
    uint8_t sixteen[16] = {};
    for (int i = 0; i < head_count; ++i) {
        sixteen[2 * i] = static_cast<uint8_t>(head[i] >> 8);
        sixteen[2 * i + 1] = static_cast<uint8_t>(head[i]);
    }
    for (int i = 0; i < tail_count; ++i) {
        // The tail is aligned to the end and the zeros between form the gap: in "1::2" the 2 lands
        // in group 7, bytes 14 and 15.
        const int at = 8 - tail_count + i;
        sixteen[2 * at] = static_cast<uint8_t>(tail[i] >> 8);
        sixteen[2 * at + 1] = static_cast<uint8_t>(tail[i]);
    }
    return IpAddress::Ipv6(sixteen);
}

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
    if (text.find(':') != std::string_view::npos) return ParseIpv6Address(text);
    return ParseIpv4Address(text);
}

}  // namespace ovt::net::proxy
