// The parameters of MAIL FROM that the session acts on: SIZE=n, the size the
// client announces for its message, and SMTPUTF8. Parameters follow the
// address (after its closing ">", or after the first space of an address
// without brackets), separated by spaces; keywords are compared without regard
// to case; parameters the session does not know are left alone.
#pragma once

#include <cstdint>
#include <string_view>

namespace ovt::smtp {

struct MailParameters {
    bool hasSize = false;
    uint64_t size = 0;  // saturates: a number too large for it reads as the largest value
    bool smtpUtf8 = false;
};

// `address` is the argument after "FROM:" as the session keeps it.
MailParameters ParseMailParameters(std::string_view address);

}  // namespace ovt::smtp
