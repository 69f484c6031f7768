// The settings every session of a server reads: one block that the server
// owns and writes as its properties change, and that its sessions read by
// reference at the moment they need a value, so that a change takes effect
// at its next use. A session shares the block's ownership, so that what it
// reads stays valid even after its server has gone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ovt/smtp_interfaces.h"

namespace ovt::net::tls {
class TlsContext;
}

namespace ovt::smtp {

struct SessionSettings {
    std::u16string myHostname;
    std::u16string greeting;
    std::u16string goodbye;
    int32_t timeoutSeconds = 120;  // idle time-out; 0 or less turns it off
    bool addFromLine = true;
    SmtpAuthentications authentication = AuthNone;
    // TLS is configured: the context the server loaded at Start, while its
    // TlsMode asks for TLS; otherwise null.
    std::shared_ptr<const net::tls::TlsContext> tlsContext;
    // Before TLS only the commands that lead to it are served (with TLS configured).
    bool tlsRequired = false;
    // AUTH is offered and accepted without TLS although TLS is configured.
    bool allowInsecureAuth = false;
    // Limits; 0 is no limit.
    int32_t maxMessageSize = 0;      // bytes of message data
    int32_t maxRecipients = 0;       // accepted recipients of one message
    int32_t maxAuthFailures = 0;     // failed AUTH exchanges of one session
    int32_t authFailureDelayMs = 0;  // before a failed exchange is answered
    int32_t maxErrors = 0;           // 4xx and 5xx replies of one session
    int32_t maxSessionSeconds = 0;   // age of the session at a command
    bool smtpUtf8 = false;           // SMTPUTF8 offered and recorded
    bool authOptional = false;       // MAIL needs no AUTH whatever Authentication says
    bool exactMessageBytes = false;  // no CR LF written after a message's data
    // ENHANCEDSTATUSCODES offered: the component's replies carry them.
    bool enhancedStatusCodes = false;
    int32_t pendingTimeoutMs = 30000;  // a deferred verdict's longest wait; 0: none
    // MAIL and RCPT arguments read as RFC 5321 gives them (smtp/mail_parameters.h).
    bool strictParameters = false;
    // DSN offered: MAIL's RET and ENVID, RCPT's NOTIFY and ORCPT.
    bool dsn = false;
    // The listener speaks LMTP: LHLO instead of HELO and EHLO, and after a
    // message's data one reply per accepted recipient.
    bool lmtp = false;
    // CHUNKING offered: BDAT takes a message in counted chunks; with
    // binaryMime also BINARYMIME (BODY=BINARYMIME).
    bool chunking = false;
    bool binaryMime = false;
};

}  // namespace ovt::smtp
