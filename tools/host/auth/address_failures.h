// Failed AUTHs counted per client address across connections and threads,
// as Postfix's anvil and fail2ban count them: once an address has failed
// `limit` times within the window, its AUTH is refused without a check until
// the window has passed since its last failure. An IPv6 client counts by its
// /64, which one machine usually owns whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ovt::host {

class AddressFailures {
  public:
    using Clock = std::chrono::steady_clock;

    // `limit` 0 counts nothing and refuses nobody.
    AddressFailures(int32_t limit, std::chrono::seconds window, size_t maxAddresses = 100000)
        : limit_(limit), window_(window), maxAddresses_(maxAddresses) {}

    // Whether AUTH from `address` is refused now (from any thread).
    bool Refused(std::string_view address, Clock::time_point now = Clock::now());
    // Counts one failure of `address` (from any thread).
    void Failed(std::string_view address, Clock::time_point now = Clock::now());

    // The key an address counts under: the text of an IPv4 address, the
    // first 64 bits of an IPv6 one ("2001:db8:1:2::/64").
    static std::string KeyOf(std::string_view address);

  private:
    struct Record {
        std::deque<Clock::time_point> failures;  // within the window, at most `limit`
        Clock::time_point refusedUntil{};
    };
    bool Expired(const Record& r, Clock::time_point now) const;
    void Prune(Clock::time_point now);

    const int32_t limit_;
    const Clock::duration window_;
    const size_t maxAddresses_;
    std::mutex lock_;
    std::unordered_map<std::string, Record> records_;
};

}  // namespace ovt::host
