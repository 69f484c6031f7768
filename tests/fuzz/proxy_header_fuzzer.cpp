// The balancer's header parser: fed every prefix of the input in turn, as a
// connection would be, it must read no byte past the prefix, say "more"
// until the bytes decide, and then decide as it does for the whole input; a
// complete header's length lies within the input and its form's limits, the
// bytes after it change nothing, and the addresses it reports write and read
// back as themselves.
//
// Input: the bytes a connection receives.
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "net/proxy/ip_address.h"
#include "net/proxy/proxy_header.h"

namespace {

using ovt::net::proxy::IpAddress;
using ovt::net::proxy::kMaxBinaryHeaderBytes;
using ovt::net::proxy::kMaxTextHeaderBytes;
using ovt::net::proxy::ParseIpAddress;
using ovt::net::proxy::ParseProxyHeader;
using ovt::net::proxy::ProxyCommand;
using ovt::net::proxy::ProxyHeader;
using ovt::net::proxy::ProxyParseStatus;

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "proxy header check failed: %s\n", what);
        std::abort();
    }
}

bool SameResult(const ProxyHeader& a, const ProxyHeader& b) {
    if (a.status != b.status) return false;
    if (a.status != ProxyParseStatus::kComplete) return true;
    return a.length == b.length && a.version == b.version && a.command == b.command &&
           a.source == b.source && a.source_port == b.source_port &&
           a.destination == b.destination && a.destination_port == b.destination_port;
}

void CheckRoundTrip(const IpAddress& address) {
    const auto back = ParseIpAddress(address.ToString());
    Check(back.has_value() && *back == address, "address text reads back as the address");
}

// The first `size` bytes of `bytes`, with every byte after them poisoned.
ProxyHeader ParsePrefix(uint8_t* bytes, size_t total, size_t size) {
    ASAN_POISON_MEMORY_REGION(bytes, total);
    ASAN_UNPOISON_MEMORY_REGION(bytes, size);
    const ProxyHeader header = ParseProxyHeader(bytes, size);
    ASAN_UNPOISON_MEMORY_REGION(bytes, total);
    return header;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto bytes = std::make_unique<uint8_t[]>(size);
    if (size > 0) std::memcpy(bytes.get(), data, size);

    const ProxyHeader whole = ParsePrefix(bytes.get(), size, size);
    if (whole.status == ProxyParseStatus::kInvalid) Check(whole.error != nullptr, "error text");
    if (whole.status == ProxyParseStatus::kComplete) {
        Check(whole.length > 0 && whole.length <= size, "length within the input");
        Check(whole.version == 1 || whole.version == 2, "version");
        Check(whole.version == 1 ? whole.length <= kMaxTextHeaderBytes
                                 : whole.length >= 16 && whole.length <= kMaxBinaryHeaderBytes,
              "length within the form's limits");
        if (whole.version == 1) {
            Check(bytes[whole.length - 2] == '\r' && bytes[whole.length - 1] == '\n',
                  "text header ends in CR LF");
        }
        if (whole.command == ProxyCommand::kProxy) {
            Check(whole.source.is_ipv4() == whole.destination.is_ipv4(), "one family");
            CheckRoundTrip(whole.source);
            CheckRoundTrip(whole.destination);
        }
    }

    // Byte by byte: "more" until the bytes decide, then the same answer as for
    // the whole input, for every longer prefix (checked at its ends).
    for (size_t n = 0; n <= size; ++n) {
        const ProxyHeader part = ParsePrefix(bytes.get(), size, n);
        if (part.status == ProxyParseStatus::kNeedMore) {
            Check(n < size || whole.status == ProxyParseStatus::kNeedMore, "more, at the end");
            continue;
        }
        Check(SameResult(part, whole), "a decided prefix answers as the whole input");
        if (part.status == ProxyParseStatus::kComplete) {
            Check(part.length == n, "complete at the header's last byte");
        }
        if (n + 1 < size) {
            Check(SameResult(ParsePrefix(bytes.get(), size, n + 1), whole), "and stays decided");
        }
        break;
    }
    return 0;
}
