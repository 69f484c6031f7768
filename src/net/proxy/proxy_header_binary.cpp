// The binary form: a 16-byte head (signature, version and command, family and
// transport, block length in network order) and a block of that length: for
// TCP over IPv4 or IPv6 the source and destination addresses and ports, then
// type-length-value entries, which are skipped but must fit the block; a
// CRC-32C entry, when present, must match the header.
#include <algorithm>
#include <cstring>

#include "net/proxy/proxy_header_forms.h"

namespace ovt::net::proxy {

namespace {

constexpr uint8_t kSignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                    0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr size_t kHeadBytes = 16;

enum Command : uint8_t { kLocalCommand = 0x0, kProxyCommand = 0x1 };
enum Family : uint8_t { kUnspecified = 0x0, kInet = 0x1, kInet6 = 0x2, kUnix = 0x3 };
enum Transport : uint8_t { kUnspecifiedTransport = 0x0, kStream = 0x1, kDatagram = 0x2 };

constexpr uint8_t kCrc32cType = 0x03;

uint16_t ReadUint16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// The addresses' size in the block for a family (with the ports for IP).
size_t AddressBytes(uint8_t family) {
    switch (family) {
        case kInet:
            return 2 * 4 + 2 * 2;
        case kInet6:
            return 2 * 16 + 2 * 2;
        case kUnix:
            return 2 * 108;
        default:
            return 0;
    }
}

// The entries from `offset` to the header's end must follow each other
// exactly; a checksum entry is checked against the whole header.
const char* CheckEntries(const uint8_t* header, size_t offset, size_t length) {
    while (offset < length) {
        if (length - offset < 3) return "truncated TLV in the PROXY header";
        const uint8_t type = header[offset];
        const size_t value_length = ReadUint16(header + offset + 1);
        const size_t value = offset + 3;
        if (value_length > length - value) return "TLV beyond the end of the PROXY header";
        if (type == kCrc32cType) {
            if (value_length != 4) return "bad checksum TLV in the PROXY header";
            uint32_t expected = 0;
            for (size_t i = 0; i < 4; ++i) expected = expected << 8 | header[value + i];
            // The checksum covers the header with its own four bytes as zeros.
            static constexpr uint8_t kZeros[4] = {};
            uint32_t crc = Crc32cUpdate(0xFFFFFFFFu, header, value);
            crc = Crc32cUpdate(crc, kZeros, 4);
            crc = Crc32cUpdate(crc, header + value + 4, length - value - 4);
            if ((crc ^ 0xFFFFFFFFu) != expected) return "checksum mismatch in the PROXY header";
        }
        offset = value + value_length;
    }
    return nullptr;
}

}  // namespace

uint32_t Crc32cUpdate(uint32_t crc, const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = crc >> 1 ^ (0x82F63B78u & (0u - (crc & 1u)));
    }
    return crc;
}

ProxyHeader ParseBinaryProxyHeader(const uint8_t* data, size_t size) {
    if (std::memcmp(data, kSignature, std::min(size, sizeof(kSignature))) != 0) {
        return Invalid("not a PROXY header");
    }
    if (size > 12) {
        if (data[12] >> 4 != 2) return Invalid("unsupported PROXY header version");
        if ((data[12] & 0xF) > kProxyCommand) return Invalid("unknown command in the PROXY header");
    }
    if (size > 13 && ((data[13] >> 4) > kUnix || (data[13] & 0xF) > kDatagram)) {
        return Invalid("unknown family or transport in the PROXY header");
    }
    if (size < kHeadBytes) return NeedMore();

    const uint8_t command = data[12] & 0xF;
    const uint8_t family = data[13] >> 4;
    const uint8_t transport = data[13] & 0xF;
    const size_t length = kHeadBytes + ReadUint16(data + 14);
    // Only a relayed connection of a known family says anything about its
    // block, and its addresses must fit before the rest is worth waiting for.
    const bool described =
        command == kProxyCommand && family != kUnspecified && transport != kUnspecifiedTransport;
    if (described && length - kHeadBytes < AddressBytes(family)) {
        return Invalid("address block too short for its family in the PROXY header");
    }
    if (size < length) return NeedMore();
    if (!described) return Complete(2, length, ProxyCommand::kLocal);

    if (const char* error = CheckEntries(data, kHeadBytes + AddressBytes(family), length)) {
        return Invalid(error);
    }
    // Datagrams and UNIX sockets are not what this server accepts from a
    // client: such a connection counts with its own endpoints.
    if (transport != kStream || family == kUnix) return Complete(2, length, ProxyCommand::kLocal);

    ProxyHeader header = Complete(2, length, ProxyCommand::kProxy);
    const uint8_t* block = data + kHeadBytes;
    if (family == kInet) {
        header.source = IpAddress::Ipv4(block);
        header.destination = IpAddress::Ipv4(block + 4);
        block += 8;
    } else {
        header.source = IpAddress::Ipv6(block);
        header.destination = IpAddress::Ipv6(block + 16);
        block += 32;
    }
    header.source_port = ReadUint16(block);
    header.destination_port = ReadUint16(block + 2);
    return header;
}

}  // namespace ovt::net::proxy
