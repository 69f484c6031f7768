#include "auth/cram_challenge.h"

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "platform/system/system_time.h"

namespace ovt::auth {
namespace {

std::atomic<uint64_t> challengeSequence{0};

}  // namespace

std::string MakeCramChallenge(std::string_view hostname) {
    const uint64_t seconds = static_cast<uint64_t>(std::time(nullptr));
    // A thread identifier is a positive int, so ten digits always hold it;
    // with that prefix of fixed width, distinct (thread, sequence) pairs can
    // never give the same digits.
    const auto thread = static_cast<uint32_t>(platform::GetCurrentThreadId());
    const uint64_t sequence = challengeSequence.fetch_add(1, std::memory_order_relaxed);

    char digits[64];
    const int length = std::snprintf(digits, sizeof digits, "%" PRIu64 ".%010" PRIu32 "%" PRIu64,
                                     seconds, thread, sequence);

    std::string challenge;
    challenge.reserve(static_cast<size_t>(length) + hostname.size() + 3);
    challenge += '<';
    challenge.append(digits, static_cast<size_t>(length));
    challenge += '@';
    challenge += hostname;
    challenge += '>';
    return challenge;
}

}  // namespace ovt::auth
