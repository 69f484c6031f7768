#include "auth/address_failures.h"

#include <arpa/inet.h>

#include <cstdio>

namespace ovt::host {

std::string AddressFailures::KeyOf(std::string_view address) {
    std::string text(address);
    in6_addr v6{};
    if (text.find(':') == std::string::npos || inet_pton(AF_INET6, text.c_str(), &v6) != 1) {
        return text;
    }
    char key[48];
    const uint8_t* b = v6.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        // An IPv4 client of an IPv6 listener counts as that IPv4 address.
        std::snprintf(key, sizeof key, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
        return key;
    }
    std::snprintf(key, sizeof key, "%x:%x:%x:%x::/64", (b[0] << 8) | b[1], (b[2] << 8) | b[3],
                  (b[4] << 8) | b[5], (b[6] << 8) | b[7]);
    return key;
}

bool AddressFailures::Expired(const Record& r, Clock::time_point now) const {
    return r.refusedUntil <= now && (r.failures.empty() || r.failures.back() + window_ <= now);
}

bool AddressFailures::Refused(std::string_view address, Clock::time_point now) {
    if (limit_ <= 0) return false;
    const std::lock_guard<std::mutex> hold(lock_);
    const auto it = records_.find(KeyOf(address));
    return it != records_.end() && it->second.refusedUntil > now;
}

void AddressFailures::Failed(std::string_view address, Clock::time_point now) {
    if (limit_ <= 0) return;
    const std::lock_guard<std::mutex> hold(lock_);
    if (records_.size() >= maxAddresses_) Prune(now);
    Record& r = records_[KeyOf(address)];
    while (!r.failures.empty() && r.failures.front() + window_ <= now) r.failures.pop_front();
    r.failures.push_back(now);
    if (r.failures.size() > static_cast<size_t>(limit_)) r.failures.pop_front();
    if (r.failures.size() >= static_cast<size_t>(limit_)) r.refusedUntil = now + window_;
}

// Forgets the addresses whose failures have all left the window. When every
// one is still counting (a flood from more addresses than the table holds),
// the table starts again: a bounded memory matters more than the history.
void AddressFailures::Prune(Clock::time_point now) {
    for (auto it = records_.begin(); it != records_.end();) {
        it = Expired(it->second, now) ? records_.erase(it) : std::next(it);
    }
    if (records_.size() >= maxAddresses_) records_.clear();
}

}  // namespace ovt::host
