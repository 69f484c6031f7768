// Short identifiers for sessions, unique within the process: for log lines
// that must tell one connection from another.
#pragma once

#include <string>

namespace ovt::objects {

// A new identifier: a process-wide counter in base 32 (digits and lower-case
// letters without i, l, o and u), at least six characters long. Safe to call
// from several threads.
std::u16string NewSessionId();

}  // namespace ovt::objects
