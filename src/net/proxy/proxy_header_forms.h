// The two forms of the balancer's header, each on its own; ParseProxyHeader
// picks one by the first byte. Each expects at least one byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/proxy/proxy_header.h"

namespace ovt::net::proxy {

// "PROXY ...\r\n"
ProxyHeader ParseTextProxyHeader(const uint8_t* data, size_t size);
// The twelve-byte signature, version and command, family and transport, block length, block.
ProxyHeader ParseBinaryProxyHeader(const uint8_t* data, size_t size);

// CRC-32C (Castagnoli, reflected): start with 0xFFFFFFFF, feed the bytes,
// and the checksum is the result with all bits flipped.
uint32_t Crc32cUpdate(uint32_t crc, const uint8_t* data, size_t size);

// Results, for both forms.
inline ProxyHeader NeedMore() {
    return ProxyHeader{};
}
inline ProxyHeader Invalid(const char* error) {
    ProxyHeader header;
    header.status = ProxyParseStatus::kInvalid;
    header.error = error;
    return header;
}
inline ProxyHeader Complete(uint8_t version, size_t length, ProxyCommand command) {
    ProxyHeader header;
    header.status = ProxyParseStatus::kComplete;
    header.version = version;
    header.length = static_cast<uint32_t>(length);
    header.command = command;
    return header;
}

}  // namespace ovt::net::proxy
