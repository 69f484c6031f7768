// What a user carries beyond its first interface and its session: the port
// it arrived from, and its identifier for logs.
#pragma once

#include <string>

#include "objects/session_id.h"
#include "ovt/types.h"

namespace ovt::objects {

struct UserConnection {
    LONG remotePort = 0;
    bool proxyLocal = false;  // came with a balancer's LOCAL header
    std::u16string sessionId = NewSessionId();
};

// Whether a host reply is acceptable: its first three characters are a reply
// code from 200 to 599.
bool IsValidHostReply(const char16_t* text, size_t length);

}  // namespace ovt::objects
