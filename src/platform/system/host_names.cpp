/*
 * Wraps the C library's name and address calls so that each returns a bool and writes its output
 * only on success. The two resolver paths ask getaddrinfo for a single address family, which is
 * what lets the first result be cast to that family's socket address. Both copy what they need
 * before freeing the result list.
 */
#include "platform/system/host_names.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

namespace ovt::platform {

bool GetLocalHostName(std::string* name) {
    char host[1024] = {};
    // One byte less than the buffer is offered, so the zeroed last byte ends the name even if it
    // was cut short without a terminator.
    if (gethostname(host, sizeof(host) - 1) != 0) return false;
    *name = host;
    return true;
}

bool ResolveFirstIPv4Address(const std::string& host, std::string* dotted) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    const bool converted = inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) != nullptr;
    freeaddrinfo(found);
    if (converted) *dotted = text;
    return converted;
}

bool ParseDottedIPv4(const std::string& text, uint32_t* networkOrder) {
    const in_addr_t parsed = inet_addr(text.c_str());
    if (parsed == INADDR_NONE) return false;
    *networkOrder = parsed;
    return true;
}

bool ParseIPv6Literal(const std::string& text, IPv6Address* address) {
    if (text.find(':') == std::string::npos) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    // With AI_NUMERICHOST no name lookup takes place: text that has a colon but is no literal
    // simply fails.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
    std::memcpy(address->bytes, &in6->sin6_addr, sizeof address->bytes);
    address->scope = in6->sin6_scope_id;
    freeaddrinfo(found);
    return true;
}

}  // namespace ovt::platform
