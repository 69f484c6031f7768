// The byte stream under a connection. The connection reads and writes only
// through this interface, so that the stream can be a plain socket or an
// encrypted channel over one, and can change from one to the other while the
// connection lives (see Connection::SwitchTransport).
//
// Every call is non-blocking. A call that cannot go on now says which
// readiness of the socket it waits for (an encrypted stream may have to write
// to read, or read to write); the connection calls again when it comes.
// A transport reaches the socket through the platform's socket functions
// (SocketRecv, SocketSend, SocketSendv): that is how the message loop learns
// to send the next read and write notifications.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/io_status.h"
#include "platform/sockets/socket_api.h"

namespace ovt::net {

struct IoResult {
    IoStatus status;
    size_t bytes;  // received, or taken from the front of the send, in every status
};

// One piece of a gathered send: `bytes` and their `size`.
using ByteRange = platform::SendRange;

class Transport {
  public:
    virtual ~Transport() = default;

    // Receives up to `capacity` bytes into `into`.
    virtual IoResult Receive(char* into, size_t capacity) = 0;
    // Sends the pieces in order, as much as the stream takes now; `bytes`
    // counts what was taken from the front, across pieces. After a send that
    // did not take everything, the next one starts with the bytes it left.
    virtual IoResult Send(const ByteRange* parts, size_t count) = 0;
    // Whether received bytes wait inside the transport itself, where the
    // socket's readiness does not show them: the connection then reads again
    // without waiting for a notification.
    virtual bool HasBufferedInput() const = 0;
    // Advances an opening handshake: Done once it is complete, WantRead or
    // WantWrite while it waits, Failed or Closed when the stream is unusable.
    // A stream without one is Done at once.
    virtual IoStatus Handshake() = 0;
    // Ends the stream in order before the socket is closed; sends what it can
    // now and never waits.
    virtual void Shutdown() = 0;
};

}  // namespace ovt::net
