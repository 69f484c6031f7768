// The header a TCP balancer sends before the client's own bytes to say whom
// it forwards (the PROXY protocol, text form "PROXY TCP4 ...\r\n" and binary
// form with its twelve-byte signature).
//
// The parser keeps no state: hand it every byte received so far on the
// connection, from the first one, each time more arrive. It answers as soon
// as the bytes decide: kNeedMore while they are a valid beginning, kInvalid
// at the first byte that cannot belong to a header, kComplete once the whole
// header is there; `length` then says how many bytes it took, and the bytes
// after them are the client's and stay where they are.
//
// A complete header either names the client (kProxy, with its address and
// port) or says the connection's own endpoints count (kLocal): the binary
// LOCAL command (a balancer's health check), the text form's UNKNOWN, and a
// binary PROXY command for a family or transport other than TCP over IPv4 or
// IPv6 (unspecified, UNIX sockets, datagrams), whose address block is skipped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/proxy/ip_address.h"

namespace ovt::net::proxy {

// The longest header either form allows: the text line ends within 107 bytes,
// the binary one is 16 bytes and a block of up to 65535.
constexpr size_t kMaxTextHeaderBytes = 107;
constexpr size_t kMaxBinaryHeaderBytes = 16 + 65535;

enum class ProxyParseStatus : uint8_t { kNeedMore, kComplete, kInvalid };
enum class ProxyCommand : uint8_t { kLocal, kProxy };

struct ProxyHeader {
    ProxyParseStatus status = ProxyParseStatus::kNeedMore;
    // For kInvalid: what is wrong, for the log (a static text).
    const char* error = nullptr;

    // The rest is set for kComplete only.
    uint32_t length = 0;  // bytes the header took, from the first one
    uint8_t version = 0;  // 1 for the text form, 2 for the binary one
    ProxyCommand command = ProxyCommand::kLocal;
    // For kProxy: the client's end and the address it connected to.
    IpAddress source;
    uint16_t source_port = 0;
    IpAddress destination;
    uint16_t destination_port = 0;
};

ProxyHeader ParseProxyHeader(const uint8_t* data, size_t size);

}  // namespace ovt::net::proxy
