// The AUTH mechanisms, read both by EHLO (which advertises them) and by AUTH
// (which accepts exactly what EHLO advertises), in the order EHLO lists them.
#pragma once

#include <cstdint>
#include <string_view>

#include "ovt/smtp_interfaces.h"

namespace ovt::smtp {

struct AuthMechanism {
    std::string_view name;
    // The Authentication bit of the mechanism: the method of the exchange and
    // of its Authenticate event.
    SmtpAuthentications method;
    // The Authentication bits that allow it.
    int32_t allowedBy;
    // Also advertised on a line "AUTH=name" of its own, for older clients.
    bool ownLine;
};

inline constexpr AuthMechanism kAuthMechanisms[] = {
    {"LOGIN", AuthLogin, AuthNone | AuthAny | AuthLogin, true},
    {"PLAIN", AuthPlain, AuthNone | AuthAny | AuthPlain, false},
    {"CRAM-MD5", AuthCramMD5, AuthNone | AuthAny | AuthCramMD5, false},
};

inline bool MechanismAllowed(const AuthMechanism& m, int32_t authentication) {
    return (authentication & m.allowedBy) != 0;
}

}  // namespace ovt::smtp
