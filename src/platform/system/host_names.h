// The local host's name and addresses, dotted IPv4 address text and IPv6
// address literals.
#pragma once

#include <cstdint>
#include <string>

namespace ovt::platform {

// Any local IPv4 address, for a listener bound to every interface.
constexpr uint32_t kAnyIPv4Address = 0;

// The name of this host; false when the system cannot tell it.
bool GetLocalHostName(std::string* name);
// The first IPv4 address the resolver gives for `host`, as dotted text;
// false when the name does not resolve to one.
bool ResolveFirstIPv4Address(const std::string& host, std::string* dotted);
// Parses dotted IPv4 text as the C library's inet_addr does (one to four parts,
// each decimal, octal or hex) into the address in network byte order. False
// for text that is not an address, and for 255.255.255.255, which that parser
// cannot tell from a failure.
bool ParseDottedIPv4(const std::string& text, uint32_t* networkOrder);

// An IPv6 address: its sixteen bytes in network order and, for a link-local
// address, the number of the interface it belongs to (0 for none).
struct IPv6Address {
    uint8_t bytes[16];
    uint32_t scope;
};
// Parses an IPv6 literal ("::1", "::", "2001:db8::5", "fe80::1%lo"), without
// brackets. False for text that is not one.
bool ParseIPv6Literal(const std::string& text, IPv6Address* address);

}  // namespace ovt::platform
