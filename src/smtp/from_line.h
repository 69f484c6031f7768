// The mailbox separator line that opens a stored message, in the form mail
// readers expect: "From " bare-sender " " date CR LF, the date in the asctime
// form ("Fri Dec 18 07:05:04 2026", the day padded with a space) in UTC. The
// bare sender is the MAIL FROM address without its brackets and parameters,
// "MAILER-DAEMON" for the null sender.
//
// Body lines that could be read as such a line are quoted the mboxrd way: a
// line that begins with "From " after any number of ">" gets one more ">".
#pragma once

#include <cstddef>
#include <cstdint>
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

// The same quoting of a stream that arrives in pieces (the chunks of BDAT),
// wherever the pieces break its lines; a line starts after each LF. What may
// still need a ">" is held back until it is known.
class FromQuoter {
  public:
    // Writes `bytes`, quoted, through `write`.
    template <class Write>
    void Feed(std::string_view bytes, Write&& write);
    // The end of the stream: what was held back goes as it came.
    template <class Write>
    void Finish(Write&& write) {
        if (atLineStart_) WriteHeld(write);
    }

  private:
    template <class Write>
    void WriteHeld(Write& write);

    bool atLineStart_ = true;
    uint64_t quotes_ = 0;  // the ">" at the start of the line so far
    size_t matched_ = 0;   // of "From " after them
};

template <class Write>
void FromQuoter::WriteHeld(Write& write) {
    constexpr std::string_view kQuotes = ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>";
    for (uint64_t left = quotes_; left > 0;) {
        const size_t n = left < kQuotes.size() ? static_cast<size_t>(left) : kQuotes.size();
        write(kQuotes.substr(0, n));
        left -= n;
    }
    if (matched_ > 0) write(std::string_view("From ").substr(0, matched_));
    quotes_ = 0;
    matched_ = 0;
}

template <class Write>
void FromQuoter::Feed(std::string_view bytes, Write&& write) {
    constexpr std::string_view kFrom = "From ";
    while (!bytes.empty()) {
        if (!atLineStart_) {
            const size_t lf = bytes.find('\n');
            const size_t end = lf == std::string_view::npos ? bytes.size() : lf + 1;
            write(bytes.substr(0, end));
            bytes.remove_prefix(end);
            atLineStart_ = lf != std::string_view::npos;
            continue;
        }
        const char c = bytes.front();
        if (matched_ == 0 && c == '>') {
            ++quotes_;
            bytes.remove_prefix(1);
        } else if (c == kFrom[matched_]) {
            bytes.remove_prefix(1);
            if (++matched_ == kFrom.size()) {
                write(">");
                WriteHeld(write);
                atLineStart_ = false;
            }
        } else {
            WriteHeld(write);
            atLineStart_ = false;
        }
    }
}

}  // namespace ovt::smtp
