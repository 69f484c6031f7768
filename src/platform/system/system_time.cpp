// Wall-clock time from the real-time clock, broken down by the C library;
// the monotonic clocks.
#include "platform/system/system_time.h"

#include <time.h>
#include <unistd.h>

namespace ovt::platform {
namespace {

using BreakDown = struct tm* (*)(const time_t*, struct tm*);

int64_t ReadClock(clockid_t clock) {
    // The seconds are widened before scaling: 2 s and 5 ns give 2000000005.
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Local and UTC time share this code and differ only in the C library function passed as
// `breakDown`. One clock reading supplies both the calendar fields and the milliseconds, so the
// two cannot fall on different sides of a second. A null `out` is ignored.
void FillTime(SYSTEMTIME* out, BreakDown breakDown) {
    if (out == nullptr) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm fields {};
    breakDown(&now.tv_sec, &fields);
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become year 2024, month 1.
    out->wYear = static_cast<WORD>(fields.tm_year + 1900);
    out->wMonth = static_cast<WORD>(fields.tm_mon + 1);
    out->wDayOfWeek = static_cast<WORD>(fields.tm_wday);
    out->wDay = static_cast<WORD>(fields.tm_mday);
    out->wHour = static_cast<WORD>(fields.tm_hour);
    out->wMinute = static_cast<WORD>(fields.tm_min);
    // A leap second shows as the last second of its minute.
    out->wSecond = static_cast<WORD>(fields.tm_sec > 59 ? 59 : fields.tm_sec);
    // The division truncates: 999999999 ns gives 999, so the field never reaches 1000.
    out->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}

}  // namespace

void GetLocalTime(SYSTEMTIME* time) {
    FillTime(time, localtime_r);
}

void GetSystemTime(SYSTEMTIME* time) {
    FillTime(time, gmtime_r);
}

DWORD GetCurrentThreadId() {
    return static_cast<DWORD>(gettid());
}

uint64_t UnixTimeSeconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec);
}

int64_t MonotonicNanoseconds() {
    return ReadClock(CLOCK_MONOTONIC);
}

int64_t CoarseMonotonicNanoseconds() {
    return ReadClock(CLOCK_MONOTONIC_COARSE);
}

}  // namespace ovt::platform
