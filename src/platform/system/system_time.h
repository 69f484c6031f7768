// Wall-clock time, the monotonic clocks and thread identity.
#pragma once

#include <cstdint>

#include "ovt/types.h"

namespace ovt::platform {

// A calendar time broken into its fields; wDayOfWeek counts from Sunday = 0.
struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

// The current time in the local time zone.
void GetLocalTime(SYSTEMTIME* time);
// The current time in UTC.
void GetSystemTime(SYSTEMTIME* time);
// The kernel's identifier of the calling thread.
DWORD GetCurrentThreadId();
// Seconds since 1 January 1970, UTC.
uint64_t UnixTimeSeconds();
// Nanoseconds of the monotonic clock, which never steps back; its origin is
// arbitrary, so only differences mean anything.
int64_t MonotonicNanoseconds();
// The monotonic clock as the kernel last updated it at its tick: cheaper to
// read than MonotonicNanoseconds, and the same value for every reading within
// one tick (a few milliseconds).
int64_t CoarseMonotonicNanoseconds();

}  // namespace ovt::platform
