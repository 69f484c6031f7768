// The mailbox-style line that opens a stored message:
// "From " sender "  " weekday month day h:m:s year CR LF, the time in UTC and
// without leading zeros.
#pragma once

#include <string>
#include <string_view>

#include "platform/system/system_time.h"

namespace ovt::smtp {

constexpr size_t kFromLineArea = 1024;  // the line and its NUL fit this area

// A sender too long for the area is cut so that the whole line, with its
// date and CR LF, still fits.
std::string ComposeFromLine(std::string_view sender, const platform::SYSTEMTIME& utc);

}  // namespace ovt::smtp
