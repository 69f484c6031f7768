// OpenSSL's thread-local error queue, turned into one line of text.
#pragma once

#include <string>

namespace ovt::net::tls {

// The reasons queued on this thread since the last call, oldest first and
// joined by "; " (for example "unsupported protocol"), or `fallback` when the
// queue holds none. Empties the queue.
std::string TakeOpenSslErrors(const char* fallback);

// Empties the queue without reading it.
void ClearOpenSslErrors();

}  // namespace ovt::net::tls
