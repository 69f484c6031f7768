#include "objects/ole_date.h"

#include <cstdint>

namespace ovt::objects {
namespace {

// The day number of 30 December 1899 in the count below.
constexpr int64_t kDayOfEpoch = 693959;

constexpr int kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr int kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool IsLeapYear(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

}  // namespace

bool OleDateFromSystemTime(const platform::SYSTEMTIME& t, DATE* out) {
    const int64_t y = t.wYear;
    const int m = t.wMonth;
    const int d = t.wDay;
    if (out == nullptr || y > 9999 || m < 1 || m > 12) return false;
    const bool leap = IsLeapYear(y);
    const int monthLength = kDaysInMonth[m - 1] + (m == 2 && leap ? 1 : 0);
    if (d < 1 || d > monthLength || t.wHour > 23 || t.wMinute > 59 || t.wSecond > 59) {
        return false;
    }

    // Days from a fixed origin by the Gregorian rules; a leap year's own
    // extra day counts only from March on.
    int64_t days = 365 * y + y / 4 - y / 100 + y / 400 + kDaysBeforeMonth[m - 1] + d;
    if (leap && m <= 2) --days;
    days -= kDayOfEpoch;

    const double fraction = (t.wHour * 3600.0 + t.wMinute * 60.0 + t.wSecond) / 86400.0;
    // Before the epoch the time of day counts away from zero, as the date's
    // whole part does.
    *out = days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
    return true;
}

}  // namespace ovt::objects
