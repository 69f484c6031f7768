// The plain transport: the bytes of a connected socket as they are.
#pragma once

#include "net/transport.h"
#include "platform/sockets/socket_api.h"

namespace ovt::net {

class SocketTransport final : public Transport {
  public:
    // Reads the socket from `handle` at every call, so that its owner may
    // store the socket after making the transport.
    explicit SocketTransport(const SOCKET* handle) : handle_(handle) {}

    IoResult Receive(char* into, size_t capacity) override;
    IoResult Send(const ByteRange* parts, size_t count) override;
    bool HasBufferedInput() const override { return false; }
    IoStatus Handshake() override { return IoStatus::Done; }
    // Closing the socket is the orderly end of a plain stream: nothing to do.
    void Shutdown() override {}

  private:
    const SOCKET* handle_;
};

}  // namespace ovt::net
