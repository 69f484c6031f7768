// Which AUTH mechanisms the program allows, and the server's Authentication
// value that goes with them.
#pragma once

#include <cstdint>

#include "ovtSmtpSrv.h"

namespace ovt::host {

class AuthPolicy {
  public:
    // `mechanisms`: the OR of AuthLogin, AuthPlain and AuthCramMD5 named by the
    // user (0 for none); `requireAuth`: MAIL needs a successful AUTH.
    AuthPolicy(int32_t mechanisms, bool requireAuth)
        : mechanisms_(mechanisms), requireAuth_(requireAuth) {}

    // Any value of 2 or more makes the component demand AUTH before MAIL,
    // AuthNone among other bits included. Without that demand the value is
    // therefore AuthNone alone: EHLO offers every mechanism and AUTH takes
    // each, and Allows() refuses the ones not named.
    SmtpAuthentications ServerValue() const;

    // Whether an Authenticate with this mechanism may succeed at all.
    bool Allows(SmtpAuthentications method) const;

  private:
    int32_t mechanisms_;
    bool requireAuth_;
};

const char* MechanismName(SmtpAuthentications method);

}  // namespace ovt::host
