// Calendar time to the automation date: days since 30 December 1899, 00:00,
// with the time of day as the fraction.
#pragma once

#include "ovt/types.h"
#include "platform/system/system_time.h"

namespace ovt::objects {

// Converts the year, month, day, hour, minute and second of `t` (the day of
// the week and the milliseconds are ignored). Returns false, leaving `out`
// alone, when a field is out of range: year above 9999, month outside 1..12,
// day outside its month, hour above 23, minute or second above 59.
bool OleDateFromSystemTime(const platform::SYSTEMTIME& t, DATE* out);

}  // namespace ovt::objects
