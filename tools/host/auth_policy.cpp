// The mapping from the --auth and --require-auth options to the component.
#include "auth_policy.h"

namespace ovt::host {

// Gives two views of the named mechanisms: ServerValue tells the component whether to demand AUTH,
// and Allows decides about the mechanism a client tries, taking all three when AUTH is required
// and none was named.
SmtpAuthentications AuthPolicy::ServerValue() const {
    if (requireAuth_) {
        return static_cast<SmtpAuthentications>(mechanisms_ != 0 ? mechanisms_ : AuthAny);
    }
    return AuthNone;
}

bool AuthPolicy::Allows(SmtpAuthentications method) const {
    // A value with several bits set equals none of these and is refused.
    if (method != AuthLogin && method != AuthPlain && method != AuthCramMD5) return false;
    const int32_t allowed =
        requireAuth_ && mechanisms_ == 0 ? (AuthLogin | AuthPlain | AuthCramMD5) : mechanisms_;
    return (allowed & method) != 0;
}

const char* MechanismName(SmtpAuthentications method) {
    switch (method) {
        case AuthLogin:
            return "LOGIN";
        case AuthPlain:
            return "PLAIN";
        case AuthCramMD5:
            return "CRAM-MD5";
        default:
            return "unknown";
    }
}

}  // namespace ovt::host
