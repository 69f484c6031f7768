#include "smtp/from_line.h"

#include <cstdio>

namespace ovt::smtp {

namespace {
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

std::string ComposeFromLine(std::string_view sender, const platform::SYSTEMTIME& utc) {
    char date[96];
    const char* weekday = kWeekdays[utc.wDayOfWeek % 7];
    const char* month = kMonths[(utc.wMonth >= 1 && utc.wMonth <= 12) ? utc.wMonth - 1 : 0];
    std::snprintf(date, sizeof(date), "  %s %s %d %d:%d:%d %d\r\n", weekday, month, utc.wDay,
                  utc.wHour, utc.wMinute, utc.wSecond, utc.wYear);
    const std::string_view tail(date);
    const size_t room = kFromLineArea - 1 - 5 - tail.size();
    if (sender.size() > room) sender = sender.substr(0, room);
    std::string line;
    line.reserve(5 + sender.size() + tail.size());
    line += "From ";
    line += sender;
    line += tail;
    return line;
}

}  // namespace ovt::smtp
