// The mailbox separator line: its date in the asctime form, its sender, and
// the cut that keeps it within its area.
#include "smtp/from_line.h"

#include <gtest/gtest.h>

namespace ovt::smtp {
namespace {

platform::SYSTEMTIME Time(uint16_t year, uint16_t month, uint16_t weekday, uint16_t day,
                          uint16_t hour, uint16_t minute, uint16_t second) {
    platform::SYSTEMTIME t{};
    t.wYear = year;
    t.wMonth = month;
    t.wDayOfWeek = weekday;
    t.wDay = day;
    t.wHour = hour;
    t.wMinute = minute;
    t.wSecond = second;
    return t;
}

TEST(FromLine, DateFieldsArePaddedAsInTheAsctimeForm) {
    struct Case {
        platform::SYSTEMTIME time;
        const char* from;
        const char* line;
    };
    const Case cases[] = {
        {Time(2026, 12, 5, 18, 7, 5, 4), "<a@b.test>",
         "From a@b.test Fri Dec 18 07:05:04 2026\r\n"},
        {Time(2026, 1, 0, 4, 0, 0, 0), "<>", "From MAILER-DAEMON Sun Jan  4 00:00:00 2026\r\n"},
        {Time(2026, 6, 3, 10, 23, 59, 59), "<x@y> SIZE=10",
         "From x@y Wed Jun 10 23:59:59 2026\r\n"},
        // Out-of-range fields are written as they are, wider where they need it.
        {Time(999, 13, 9, 123, 100, 7, 0), "<a@b>", "From a@b Tue Jan 123 100:07:00 999\r\n"},
        {Time(65535, 2, 6, 0, 65535, 0, 0), "<a@b>", "From a@b Sat Feb  0 65535:00:00 65535\r\n"},
    };
    for (const Case& k : cases) EXPECT_EQ(ComposeFromLine(k.from, k.time).view(), k.line) << k.line;
}

TEST(FromLine, ALongSenderIsCutSoThatTheLineFitsItsArea) {
    const std::string sender(2000, 's');
    const std::string line(
        ComposeFromLine("<" + sender + ">", Time(2026, 12, 5, 18, 7, 5, 4)).view());
    EXPECT_EQ(line.size(), kFromLineArea - 1);
    const std::string tail = " Fri Dec 18 07:05:04 2026\r\n";
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
    EXPECT_EQ(line.substr(0, 5), "From ");
    EXPECT_EQ(line.substr(5, line.size() - 5 - tail.size()),
              sender.substr(0, line.size() - 5 - tail.size()));
}

}  // namespace
}  // namespace ovt::smtp
