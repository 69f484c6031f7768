// The arguments of MAIL FROM and RCPT TO after their colon: the path and
// the parameters that follow it, separated by spaces, each a keyword
// (compared without regard to case) with an optional "=value".
//
// Leniently (the default) the address is the whole argument, as the host has
// always seen it; the parameters start after its closing ">" (or after the
// first space of an address without brackets); MAIL's SIZE, SMTPUTF8 and BODY
// are read, a parameter the session does not know is left alone, and a
// SIZE that is not a number counts as none. With DSN offered, MAIL's RET and
// ENVID and RCPT's NOTIFY and ORCPT are read too, and a bad or repeated one
// refuses the command with 501.
//
// With StrictParameters the argument is read as RFC 5321 (section 4.1.2)
// gives it: a path of its syntax (smtp/path_syntax.h) that the host sees on
// its own, then parameters whose keywords and values have theirs; a keyword
// the server did not offer is refused with 555, any other fault with 501.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "smtp/path_syntax.h"

namespace ovt::smtp {

enum class BodyType : uint8_t { Unset, SevenBit, EightBitMime, BinaryMime };
enum class DsnReturn : uint8_t { Unset, Full, Headers };

struct MailParameters {
    bool hasSize = false;
    uint64_t size = 0;  // saturates: a number too large for it reads as the largest value
    bool smtpUtf8 = false;
    BodyType body = BodyType::Unset;
    DsnReturn ret = DsnReturn::Unset;
    bool hasEnvId = false;
    std::string envId;  // decoded
};

struct RecipientParameters {
    // "NEVER", or SUCCESS, FAILURE and DELAY joined by commas, upper case,
    // in the client's order; empty when not given.
    std::string notify;
    // "addr-type;address" with the address decoded; empty when not given.
    std::string orcpt;
};

// What the server offers at the moment, which decides what may come.
struct ParameterOffer {
    bool strict = false;      // StrictParameters
    bool size = false;        // SIZE (a MaxMessageSize is set)
    bool smtpUtf8 = false;    // SMTPUTF8
    bool dsn = false;         // DSN
    bool binaryMime = false;  // BINARYMIME
    bool auth = false;        // AUTH, and so MAIL's AUTH= parameter
};

struct EnvelopeArgument {
    // The address as the host sees it: the whole argument, or with
    // StrictParameters the path alone. A view into the argument.
    std::string_view address;
    MailParameters mail;
    RecipientParameters recipient;
};

// Reads the argument after "FROM:" (kind Reverse) or "TO:" (Forward),
// trimmed: an empty string when it may go on, otherwise the whole reply
// that refuses the command.
std::string ReadEnvelopeArgument(std::string_view argument, PathKind kind,
                                 const ParameterOffer& offer, EnvelopeArgument* out);

// MAIL's parameters read leniently with nothing but SIZE, SMTPUTF8 and BODY known.
MailParameters ParseMailParameters(std::string_view address);

}  // namespace ovt::smtp
