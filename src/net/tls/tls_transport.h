// The encrypted transport under a connection: a TlsChannel over the
// connection's socket, seen through the Transport interface.
//
// The channel's statuses are the connection's: waiting for the socket keeps
// its direction (TLS may have to write to read, or read to write), and the
// peer's close_notify (Closed) and a close without it (Vanished) both end the
// stream. Bytes count in every status, and the connection offers what a send
// left first again, as the channel requires.
//
// `secured` is called once, when the handshake completes, with the negotiated
// protocol and cipher suite.
#pragma once

#include <functional>
#include <memory>

#include "net/tls/tls_channel.h"
#include "net/transport.h"

namespace ovt::net::tls {

class TlsTransport final : public Transport {
  public:
    using SecuredCallback = std::function<void(const char* protocol, const char* cipher)>;

    TlsTransport(const TlsContext& context, SOCKET socket, SecuredCallback secured);

    IoResult Receive(char* into, size_t capacity) override;
    IoResult Send(const ByteRange* parts, size_t count) override;
    bool HasBufferedInput() const override { return channel_.HasBufferedInput(); }
    IoStatus Handshake() override;
    // Sends close_notify once; a socket that refuses it now does not get it.
    void Shutdown() override;

    const TlsChannel& channel() const { return channel_; }

  private:
    void NoteSecured();

    TlsChannel channel_;
    SecuredCallback secured_;
};

}  // namespace ovt::net::tls
