// The AUTH command and its exchange (LOGIN, PLAIN, CRAM-MD5). The component
// collects the credentials; only the host's Authenticate answer decides.
#pragma once

#include <cstdint>

namespace ovt::objects {
class SmtpUser;
}

namespace ovt::auth {

// A line received while the user is in StateSendingAuth.
bool ExchangeLineReceived(objects::SmtpUser& user, char* line, int32_t length);

}  // namespace ovt::auth
