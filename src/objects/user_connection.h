// What a user carries beyond its first interface: the transport it arrived
// on, its identifier for logs, and a reply the host set for the command being
// handled, waiting for the session engine.
#pragma once

#include <optional>
#include <string>

#include "objects/session_id.h"
#include "ovt/types.h"

namespace ovt::objects {

struct UserConnection {
    bool secure = false;
    std::u16string tlsProtocol;  // empty before TLS
    std::u16string tlsCipher;    // empty before TLS
    LONG remotePort = 0;
    std::u16string sessionId = NewSessionId();
    std::optional<std::u16string> reply;
};

// Whether a host reply is acceptable: its first three characters are a reply
// code from 200 to 599.
bool IsValidHostReply(const char16_t* text, size_t length);

}  // namespace ovt::objects
