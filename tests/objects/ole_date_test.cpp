/*
 * Checks the conversion of a SYSTEMTIME to an OLE date, a count of days from 30 December 1899 with
 * the time of day as a fraction. One table pairs valid times with their exact dates, the other
 * holds times that must be refused. Both are built by the same helper, which adds noise to the
 * fields that must not count.
 */
#include <gtest/gtest.h>

#include "objects/ole_date.h"

namespace {

using ovt::objects::OleDateFromSystemTime;
using ovt::platform::SYSTEMTIME;

SYSTEMTIME At(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0) {
    // The day of the week and the milliseconds carry noise: they must not count.
    return SYSTEMTIME{y, mo, 6, d, h, mi, s, 999};
}

struct DateCase {
    const char* what;
    SYSTEMTIME time;
    double date;
};

// Before the epoch the fraction still runs forward through the day, away from zero in value: 06:00
// on 29 December 1899 is day -1 with 0.25, written -1.25 and not -0.75.
const DateCase kValid[] = {
    {"the epoch", At(1899, 12, 30), 0.0},
    {"noon on 1 January 2000", At(2000, 1, 1, 12), 36526.5},
    {"the day after the epoch, 06:00", At(1899, 12, 31, 6), 1.25},
    {"the day before the epoch, 06:00", At(1899, 12, 29, 6), -1.25},
    {"1 January 1900", At(1900, 1, 1), 2.0},
    {"1 March 1900, after no 29 February", At(1900, 3, 1), 61.0},
    {"29 February 2000", At(2000, 2, 29), 36585.0},
    {"1 March 2000", At(2000, 3, 1), 36586.0},
    {"29 February 2024, 18:00", At(2024, 2, 29, 18), 45351.75},
    {"a second before midnight", At(2000, 1, 1, 23, 59, 59), 36526.0 + 86399.0 / 86400.0},
    {"the last day", At(9999, 12, 31), 2958465.0},
    {"1 January 100", At(100, 1, 1), -657434.0},
};

TEST(OleDateFromSystemTime, ConvertsValidTimes) {
    for (const auto& c : kValid) {
        DATE date = -12345;
        ASSERT_TRUE(OleDateFromSystemTime(c.time, &date)) << c.what;
        EXPECT_DOUBLE_EQ(date, c.date) << c.what;
    }
}

// The dates in this table are not read.
const DateCase kInvalid[] = {
    {"29 February 1900", At(1900, 2, 29), 0},
    {"29 February 2023", At(2023, 2, 29), 0},
    {"30 February 2000", At(2000, 2, 30), 0},
    {"31 April", At(2000, 4, 31), 0},
    {"month 0", At(2000, 0, 1), 0},
    {"month 13", At(2000, 13, 1), 0},
    {"day 0", At(2000, 1, 0), 0},
    {"day 32", At(2000, 1, 32), 0},
    {"hour 24", At(2000, 1, 1, 24), 0},
    {"minute 60", At(2000, 1, 1, 0, 60), 0},
    {"second 60", At(2000, 1, 1, 0, 0, 60), 0},
    {"year 10000", At(10000, 1, 1), 0},
};

TEST(OleDateFromSystemTime, RefusesTimesOutOfBounds) {
    for (const auto& c : kInvalid) {
        // A value no case produces, so a refused call that wrote to the output would be noticed.
        DATE date = -12345;
        EXPECT_FALSE(OleDateFromSystemTime(c.time, &date)) << c.what;
        EXPECT_EQ(date, -12345) << c.what;
    }
}

}  // namespace
