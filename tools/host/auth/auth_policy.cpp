// The mapping from the --auth and --require-auth options to the component.
#include "auth/auth_policy.h"

namespace ovt::host {

// Turns the two options and what the users file holds into one bit set, mechanisms_, fixed at
// construction. ServerValue hands that set to the component, while Problem judges it and returns a
// text when it cannot be served. MechanismName and MechanismNames spell the bits for people.
AuthPolicy::AuthPolicy(int32_t named, bool requireAuth, bool haveUsers, size_t plainUsers)
    : named_(named), requireAuth_(requireAuth), plainUsers_(plainUsers) {
    if (named >= 0) {
        mechanisms_ = named;
    } else if (haveUsers) {
        mechanisms_ = AuthLogin | AuthPlain | (plainUsers > 0 ? AuthCramMD5 : 0);
    } else {
        mechanisms_ = 0;
    }
}

std::string AuthPolicy::Problem() const {
    if (requireAuth_ && named_ == 0) {
        return "--require-auth with --auth none: no client could ever send mail";
    }
    // With named at -1 the constructor sets the CRAM-MD5 bit only when plainUsers is above 0, so
    // this catches just a set that was named.
    if ((mechanisms_ & AuthCramMD5) != 0 && plainUsers_ == 0) {
        return "--auth cram-md5 needs a user with a {plain} secret in the users file "
               "(CRAM-MD5 cannot be checked against a crypt(3) hash)";
    }
    return {};
}

SmtpAuthentications AuthPolicy::ServerValue() const {
    return static_cast<SmtpAuthentications>(mechanisms_);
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

std::string MechanismNames(int32_t mechanisms) {
    std::string out;
    for (SmtpAuthentications m : {AuthLogin, AuthPlain, AuthCramMD5}) {
        if ((mechanisms & m) == 0) continue;
        if (!out.empty()) out += ' ';
        out += MechanismName(m);
    }
    return out.empty() ? "none" : out;
}

}  // namespace ovt::host
