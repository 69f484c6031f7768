/*
 * Numbers sessions from an atomic counter and writes each number as text.
 */
#include "objects/session_id.h"

#include <atomic>
#include <cstdint>

namespace ovt::objects {

namespace {

constexpr char16_t kDigits[] = u"0123456789abcdefghjkmnpqrstvwxyz";
constexpr size_t kMinimumLength = 6;

std::atomic<uint64_t> g_nextSession{1};

}  // namespace

std::u16string NewSessionId() {
    uint64_t n = g_nextSession.fetch_add(1, std::memory_order_relaxed);
    std::u16string text;
    // Once n is zero the loop adds leading zeros: 1 gives "000001", 33 gives "000011".
    while (n != 0 || text.size() < kMinimumLength) {
        text.insert(text.begin(), kDigits[n % 32]);
        n /= 32;
    }
    return text;
}

}  // namespace ovt::objects
