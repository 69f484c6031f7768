// The mailbox separator line that opens a stored message, in the form mail
// readers expect: "From " bare-sender " " date CR LF, the date in the asctime
// form ("Fri Dec 18 07:05:04 2026", the day padded with a space) in UTC. The
// bare sender is the MAIL FROM address without its brackets and parameters,
// "MAILER-DAEMON" for the null sender.
//
// Body lines that could be read as such a line are quoted the mboxrd way: a
// line that begins with "From " after any number of ">" gets one more ">".
#pragma once

#include <string>
#include <string_view>

#include "platform/system/system_time.h"

namespace ovt::smtp {

constexpr size_t kFromLineArea = 1024;  // the line and its NUL fit this area

// The address of a MAIL FROM text as given ("<a@b.c> BODY=8BITMIME" gives
// "a@b.c"): it runs to the closing bracket or the first blank or control byte.
std::string_view BareSender(std::string_view mailFrom);

// A composed line, held in place (it is made once per stored message).
class FromLine {
  public:
    std::string_view view() const { return {text_, size_}; }
    void Append(std::string_view bytes);

  private:
    char text_[kFromLineArea];
    size_t size_ = 0;
};

// A sender too long for the area is cut so that the whole line, with its
// date and CR LF, still fits.
FromLine ComposeFromLine(std::string_view mailFrom, const platform::SYSTEMTIME& utc);

// Whether a stored body line needs one more ">" in front of it.
bool NeedsFromQuote(std::string_view line);

}  // namespace ovt::smtp
