// The local host's name and addresses, and dotted IPv4 address text.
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

}  // namespace ovt::platform
