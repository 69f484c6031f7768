/*
 * Composes the "From " line that starts a stored message and finds the body lines that could be
 * mistaken for one. The data phase writes the composed line first, then puts a ">" before each
 * line NeedsFromQuote picks out.
 */
#include "smtp/from_line.h"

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

namespace {

// `value` in decimal, at least `width` characters wide, padded in front with
// `pad` (as printf's %2d and %02d do).
void AppendNumber(std::string& out, unsigned value, size_t width, char pad) {
    // Filled from the lowest digit up and read out backwards; 7 with width 2 and a space gives "
    // 7". Ten digits suffice for a 32-bit value.
    char digits[12];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (size_t i = n; i < width; ++i) out += pad;
    while (n > 0) out += digits[--n];
}

}  // namespace

std::string ComposeFromLine(std::string_view mailFrom, const platform::SYSTEMTIME& utc) {
    std::string_view sender = BareSender(mailFrom);
    // " Www Mmm dd hh:mm:ss yyyy\r\n"
    std::string tail;
    tail.reserve(32);
    tail += ' ';
    tail += kWeekdays[utc.wDayOfWeek % 7];
    tail += ' ';
    // An out-of-range month becomes "Jan" instead of indexing outside the table.
    tail += kMonths[(utc.wMonth >= 1 && utc.wMonth <= 12) ? utc.wMonth - 1 : 0];
    tail += ' ';
    AppendNumber(tail, utc.wDay, 2, ' ');
    tail += ' ';
    AppendNumber(tail, utc.wHour, 2, '0');
    tail += ':';
    AppendNumber(tail, utc.wMinute, 2, '0');
    tail += ':';
    AppendNumber(tail, utc.wSecond, 2, '0');
    tail += ' ';
    AppendNumber(tail, utc.wYear, 1, ' ');
    tail += "\r\n";
    // Only the sender is cut to fit, never the date. With a four-digit year the tail is 27
    // characters, leaving kFromLineArea - 33.
    const size_t room = kFromLineArea - 1 - 5 - tail.size();
    if (sender.size() > room) sender = sender.substr(0, room);
    std::string line;
    line.reserve(5 + sender.size() + tail.size());
    line += "From ";
    line += sender;
    line += tail;
    return line;
}

// Lines already quoted count too: ">From " becomes ">>From ", so removing one ">" restores each
// line.
bool NeedsFromQuote(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && line[i] == '>') ++i;
    return line.substr(i, 5) == "From ";
}

}  // namespace ovt::smtp
