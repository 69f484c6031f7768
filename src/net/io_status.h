// How a call on a byte stream went: one status for the plain socket and for
// TLS alike, so that the connection reads each the same way.
#pragma once

#include <cstdint>

namespace ovt::net {

enum class IoStatus : uint8_t {
    Done,       // the call did all it could (a Receive of 0 bytes is never Done)
    WantRead,   // waits until the socket is readable
    WantWrite,  // waits until the socket is writable
    Closed,     // the peer ended the stream in order (a socket's end, TLS close_notify)
    Vanished,   // the peer went without close_notify: an end of the stream, or a
                // reset or broken pipe under TLS
    Failed,     // the stream is broken
};

// Whether the stream carries nothing more after a call that ended so.
inline bool EndsStream(IoStatus status) {
    return status == IoStatus::Closed || status == IoStatus::Vanished || status == IoStatus::Failed;
}

}  // namespace ovt::net
