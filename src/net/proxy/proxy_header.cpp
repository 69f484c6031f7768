#include "net/proxy/proxy_header.h"

#include "net/proxy/proxy_header_forms.h"

namespace ovt::net::proxy {

ProxyHeader ParseProxyHeader(const uint8_t* data, size_t size) {
    if (size == 0) return NeedMore();
    // The text form starts with "PROXY", the binary signature with CR LF: the
    // first byte tells them apart.
    if (data[0] == 'P') return ParseTextProxyHeader(data, size);
    if (data[0] == '\r') return ParseBinaryProxyHeader(data, size);
    return Invalid("not a PROXY header");
}

}  // namespace ovt::net::proxy
