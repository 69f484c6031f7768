// Which AUTH mechanisms the program offers and accepts, and the server's
// Authentication value that goes with them.
#pragma once

#include <cstdint>
#include <string>

#include "ovtSmtpSrv.h"

namespace ovt::host {

constexpr int32_t kAllMechanisms = AuthLogin | AuthPlain | AuthCramMD5;

class AuthPolicy {
  public:
    // `named`: the OR of AuthLogin, AuthPlain and AuthCramMD5 given with
    // --auth, or -1 when --auth was not given: then LOGIN and PLAIN with a
    // users file, CRAM-MD5 too when some user has a {plain} secret, and
    // nothing without one. `plainUsers`: how many users have a {plain} secret.
    AuthPolicy(int32_t named, bool requireAuth, bool haveUsers, size_t plainUsers);

    // Empty when the combination can be served exactly; otherwise why not.
    std::string Problem() const;

    // The server's Authentication: the set of mechanisms, so that EHLO
    // offers exactly those (AuthInvalid for none). MAIL needs AUTH unless
    // AuthOptional is on as well (see Optional).
    SmtpAuthentications ServerValue() const;
    // The server's AuthOptional: mechanisms are offered, and not required.
    bool Optional() const { return !requireAuth_ && mechanisms_ != 0; }

    // Whether an Authenticate with this mechanism may succeed at all.
    bool Allows(SmtpAuthentications method) const { return (mechanisms_ & method) != 0; }
    int32_t mechanisms() const { return mechanisms_; }

  private:
    int32_t named_;
    int32_t mechanisms_;
    bool requireAuth_;
    size_t plainUsers_;
};

const char* MechanismName(SmtpAuthentications method);
// "LOGIN PLAIN" for the set bits, "none" for none.
std::string MechanismNames(int32_t mechanisms);

}  // namespace ovt::host
