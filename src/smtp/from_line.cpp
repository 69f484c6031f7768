#include "smtp/from_line.h"

#include <cstdio>

namespace ovt::smtp {

namespace {
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kNullSender = "MAILER-DAEMON";
}  // namespace

std::string_view BareSender(std::string_view mailFrom) {
    if (!mailFrom.empty() && mailFrom.front() == '<') mailFrom.remove_prefix(1);
    size_t end = 0;
    while (end < mailFrom.size() && mailFrom[end] != '>' &&
           static_cast<unsigned char>(mailFrom[end]) > 0x20) {
        ++end;
    }
    return end == 0 ? kNullSender : mailFrom.substr(0, end);
}

std::string ComposeFromLine(std::string_view mailFrom, const platform::SYSTEMTIME& utc) {
    std::string_view sender = BareSender(mailFrom);
    char date[96];
    const char* weekday = kWeekdays[utc.wDayOfWeek % 7];
    const char* month = kMonths[(utc.wMonth >= 1 && utc.wMonth <= 12) ? utc.wMonth - 1 : 0];
    std::snprintf(date, sizeof(date), " %s %s %2d %02d:%02d:%02d %d\r\n", weekday, month, utc.wDay,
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

bool NeedsFromQuote(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && line[i] == '>') ++i;
    return line.substr(i, 5) == "From ";
}

}  // namespace ovt::smtp
