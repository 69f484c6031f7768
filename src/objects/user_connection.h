// What a user carries beyond its first interface: the transport it arrived
// on, its identifier for logs, and a reply the host set for the command being
// handled, waiting for the session engine.
#pragma once

#include <memory>
#include <string>

#include "objects/session_id.h"
#include "ovt/types.h"

namespace ovt::objects {

struct UserConnection {
    struct TlsDetails {
        std::u16string protocol;
        std::u16string cipher;
    };
    bool secure = false;
    LONG remotePort = 0;
    // Made only when needed, so that a connection without TLS or a host reply
    // does not carry them.
    std::unique_ptr<TlsDetails> tls;  // null before TLS
    std::u16string sessionId = NewSessionId();
    std::unique_ptr<std::u16string> reply;  // null when the host set none
};

// Whether a host reply is acceptable: its first three characters are a reply
// code from 200 to 599.
bool IsValidHostReply(const char16_t* text, size_t length);

}  // namespace ovt::objects
