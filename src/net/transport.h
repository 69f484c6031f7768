// The byte stream under a connection. The connection reads and writes only
// through this interface, so that the stream can be a plain socket or an
// encrypted channel over one, and can change from one to the other while the
// connection lives (see SessionSocket::SwitchTransport).
//
// Every call is non-blocking. A call that cannot proceed now answers
// WouldBlock; the connection tries again when the socket's next readiness
// notification comes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sockets/socket_api.h"

namespace ovt::net {

enum class IoStatus : uint8_t {
    Done,        // `bytes` were received or taken (a Receive of 0 bytes is not Done)
    WouldBlock,  // nothing now; readiness will come again
    Closed,      // the peer ended the stream in order
    Failed,      // the stream is broken
};

struct IoResult {
    IoStatus status;
    size_t bytes;  // received or taken; 0 unless Done
};

// One piece of a gathered send: `bytes` and their `size`.
using ByteRange = platform::SendRange;

// What a handshake needs before it can go on.
enum class HandshakeStatus : uint8_t { Done, WantRead, WantWrite, Failed };

class Transport {
  public:
    virtual ~Transport() = default;

    // Receives up to `capacity` bytes into `into`.
    virtual IoResult Receive(char* into, size_t capacity) = 0;
    // Sends the pieces in order, as much as the stream takes now; `bytes`
    // counts what was taken from the front, across pieces.
    virtual IoResult Send(const ByteRange* parts, size_t count) = 0;
    // Whether received bytes wait inside the transport itself, where the
    // socket's readiness does not show them: the connection then reads again
    // without waiting for a notification.
    virtual bool HasBufferedInput() const = 0;
    // Advances an opening handshake; a stream without one is Done at once.
    virtual HandshakeStatus Handshake() = 0;
    // Ends the stream in order before the socket is closed.
    virtual void Shutdown() = 0;
};

}  // namespace ovt::net
