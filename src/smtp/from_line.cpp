#include "smtp/from_line.h"

#include <algorithm>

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

// The date part, " Www Mmm dd hh:mm:ss yyyy\r\n", with room for fields out of
// their range (each at most five digits).
class DateTail {
  public:
    void Append(std::string_view bytes) {
        for (char c : bytes) text_[size_++] = c;
    }
    // `value` in decimal, at least `width` characters wide, padded in front
    // with `pad` (as printf's %2d and %02d do).
    void AppendNumber(unsigned value, size_t width, char pad) {
        char digits[12];
        size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        for (size_t i = n; i < width; ++i) text_[size_++] = pad;
        while (n > 0) text_[size_++] = digits[--n];
    }
    std::string_view view() const { return {text_, size_}; }

  private:
    char text_[64];
    size_t size_ = 0;
};

}  // namespace

void FromLine::Append(std::string_view bytes) {
    const size_t n = std::min(bytes.size(), sizeof text_ - 1 - size_);
    bytes.copy(text_ + size_, n);
    size_ += n;
}

FromLine ComposeFromLine(std::string_view mailFrom, const platform::SYSTEMTIME& utc) {
    std::string_view sender = BareSender(mailFrom);
    DateTail tail;
    tail.Append(" ");
    tail.Append(kWeekdays[utc.wDayOfWeek % 7]);
    tail.Append(" ");
    tail.Append(kMonths[(utc.wMonth >= 1 && utc.wMonth <= 12) ? utc.wMonth - 1 : 0]);
    tail.Append(" ");
    tail.AppendNumber(utc.wDay, 2, ' ');
    tail.Append(" ");
    tail.AppendNumber(utc.wHour, 2, '0');
    tail.Append(":");
    tail.AppendNumber(utc.wMinute, 2, '0');
    tail.Append(":");
    tail.AppendNumber(utc.wSecond, 2, '0');
    tail.Append(" ");
    tail.AppendNumber(utc.wYear, 1, ' ');
    tail.Append("\r\n");
    const size_t room = kFromLineArea - 1 - 5 - tail.view().size();
    if (sender.size() > room) sender = sender.substr(0, room);
    FromLine line;
    line.Append("From ");
    line.Append(sender);
    line.Append(tail.view());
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
