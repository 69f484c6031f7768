// The text form: one line of single-space separated fields ending in CR LF
// within 107 bytes,
//   PROXY TCP4|TCP6 source destination source-port destination-port
// or "PROXY UNKNOWN" followed by anything up to the line end.
#include <algorithm>
#include <string_view>

#include "net/proxy/proxy_header_forms.h"

namespace ovt::net::proxy {

namespace {

constexpr std::string_view kPrefix = "PROXY ";
constexpr std::string_view kUnknown = "UNKNOWN";

// The fields of a TCP4/TCP6 line (without "PROXY " and the line end).
ProxyHeader ParseTcpLine(std::string_view rest, size_t length) {
    std::string_view fields[5];
    for (int i = 0; i < 5; ++i) {
        const size_t space = rest.find(' ');
        if ((i < 4) == (space == std::string_view::npos)) {
            return Invalid("wrong number of fields in the PROXY line");
        }
        fields[i] = rest.substr(0, space);
        if (i < 4) rest.remove_prefix(space + 1);
    }
    const bool ipv6 = fields[0] == "TCP6";
    if (!ipv6 && fields[0] != "TCP4") return Invalid("unknown protocol in the PROXY line");
    const auto parse = ipv6 ? ParseIpv6Address : ParseIpv4Address;
    const auto source = parse(fields[1]);
    const auto destination = parse(fields[2]);
    if (!source || !destination) return Invalid("bad address in the PROXY line");
    const auto source_port = ParseDecimal(fields[3], 65535);
    const auto destination_port = ParseDecimal(fields[4], 65535);
    if (!source_port || !destination_port) return Invalid("bad port in the PROXY line");

    ProxyHeader header = Complete(1, length, ProxyCommand::kProxy);
    header.source = *source;
    header.destination = *destination;
    header.source_port = static_cast<uint16_t>(*source_port);
    header.destination_port = static_cast<uint16_t>(*destination_port);
    return header;
}

}  // namespace

ProxyHeader ParseTextProxyHeader(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const size_t prefix = std::min(size, kPrefix.size());
    if (text.substr(0, prefix) != kPrefix.substr(0, prefix)) return Invalid("not a PROXY header");

    // The line ends at the first CR, which must be followed by LF; a lone LF is no end either.
    const size_t end = text.find_first_of("\r\n", 0);
    if (end == std::string_view::npos || end + 2 > kMaxTextHeaderBytes) {
        if (size >= kMaxTextHeaderBytes || end != std::string_view::npos) {
            return Invalid("no CR LF within 107 bytes");
        }
        return NeedMore();
    }
    if (text[end] == '\n') return Invalid("LF without CR in the PROXY line");
    if (end + 1 == size) return NeedMore();
    if (text[end + 1] != '\n') return Invalid("CR without LF in the PROXY line");

    const size_t length = end + 2;
    const std::string_view rest = text.substr(kPrefix.size(), end - kPrefix.size());
    // UNKNOWN: the sender could not tell; what follows it is to be ignored.
    if (rest.substr(0, kUnknown.size()) == kUnknown &&
        (rest.size() == kUnknown.size() || rest[kUnknown.size()] == ' ')) {
        return Complete(1, length, ProxyCommand::kLocal);
    }
    return ParseTcpLine(rest, length);
}

}  // namespace ovt::net::proxy
