// Host, origin and basic authentication checks.
#include "capture/http/request_guard.h"

#include <arpa/inet.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "auth/credentials.h"

namespace ovt::host::capture {
namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// The host of "HOST:PORT", "[V6]:PORT", "HOST".
std::string HostPart(std::string_view hostHeader) {
    if (hostHeader.starts_with("[")) {
        const size_t close = hostHeader.find(']');
        return close == std::string_view::npos ? std::string()
                                               : std::string(hostHeader.substr(1, close - 1));
    }
    return std::string(hostHeader.substr(0, hostHeader.rfind(':')));
}

std::string DecodeBase64(std::string_view text) {
    std::string out((text.size() / 4 + 1) * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0 || text.size() % 4 != 0) return {};
    size_t length = static_cast<size_t>(n);
    // EVP_DecodeBlock counts the padding as bytes.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --length;
    out.resize(length);
    return out;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
    const std::string h = Lower(host);
    if (h == "localhost" || h.ends_with(".localhost")) return true;
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
        static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
        return std::equal(std::begin(v6.s6_addr), std::end(v6.s6_addr),
                          std::begin(loopback.s6_addr));
    }
    return false;
}

bool HostAllowed(std::string_view hostHeader, bool loopbackOnly) {
    if (!loopbackOnly) return true;
    return IsLoopbackHost(HostPart(hostHeader));
}

bool SameOrigin(std::string_view method, std::string_view origin, std::string_view host,
                std::string_view fetchSite) {
    if (method == "GET" || method == "HEAD" || method == "OPTIONS") return true;
    if (!origin.empty()) {
        const std::string o = Lower(origin);
        const std::string h = Lower(host);
        return o == "http://" + h || o == "https://" + h;
    }
    if (!fetchSite.empty()) return fetchSite == "same-origin" || fetchSite == "none";
    return true;
}

std::string BasicAuth::RandomKey() {
    std::string key(32, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size()));
    return key;
}

bool BasicAuth::Check(std::string_view authorization) {
    if (authorization.size() < 6 || Lower(authorization.substr(0, 6)) != "basic ") return false;
    const std::string_view encoded = authorization.substr(6);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
         reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size(), mac, &macLength);
    const std::string remembered(reinterpret_cast<const char*>(mac), macLength);
    {
        std::lock_guard lock(lock_);
        if (passed_.count(remembered) != 0) return true;
    }
    const std::string pair = DecodeBase64(encoded);
    const size_t colon = pair.find(':');
    if (colon == std::string::npos) return false;
    const std::string name = pair.substr(0, colon);
    const std::string password = pair.substr(colon + 1);
    const UserEntry* entry = users_.Find(name);
    bool ok = false;
    if (entry == nullptr) {
        CryptMatches(password, users_.decoyHash());
    } else if (entry->plain) {
        CryptMatches(password, users_.decoyHash());
        ok = ConstantTimeEquals(entry->secret, password);
    } else {
        ok = CryptMatches(password, entry->secret);
    }
    if (ok) {
        std::lock_guard lock(lock_);
        if (passed_.size() >= 256) passed_.clear();
        passed_.insert(remembered);
    }
    return ok;
}

}  // namespace ovt::host::capture
