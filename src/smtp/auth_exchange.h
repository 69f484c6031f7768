// The AUTH command and its exchange (LOGIN, PLAIN, CRAM-MD5). The session
// collects the credentials; only the host's Authenticate answer decides.
#pragma once

#include <cstdint>

namespace ovt::smtp {

class Session;

// A line received while the session is in StateSendingAuth.
bool AuthLineReceived(Session& session, char* line, int32_t length);

}  // namespace ovt::smtp
