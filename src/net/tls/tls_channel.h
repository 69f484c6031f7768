// One server-side TLS endpoint over a connected non-blocking socket. Nothing
// here ever blocks: every operation does what the socket allows now and says
// what it is waiting for. The channel does not own the socket; the owner
// closes it after the channel is gone or done.
//
// As the transport below a session:
//   - Start: make the channel at accept (implicit TLS) or once "220 Ready to
//     start TLS" has left whole (STARTTLS); drop any plaintext bytes still
//     buffered then. Call Handshake() on every readiness until it reports
//     Done; then greet (implicit TLS) or wait for a new EHLO (STARTTLS).
//     The client's first records may have come with its last handshake
//     message: read at once when HasBufferedInput() holds after Done.
//   - Receive: Receive(buffer, capacity) where the plain transport calls
//     recv. Done with bytes > 0 is data; Closed and Vanished are
//     both an ordinary end of stream; WantRead waits for readability as
//     before, WantWrite for writability (TLS may need to write to read).
//   - Buffered input: TLS reads whole socket buffers, so decrypted records
//     may wait inside the channel after the socket is drained, and no read
//     notification will come for them. Whenever the session stops reading
//     with HasBufferedInput() true (after a partial read, or when it resumes
//     a paused user), it must read again without waiting for the socket
//     (true only while a read can make progress without the socket).
//   - Gathered send: Send(ranges, count) with the ranges the plain transport
//     gives SocketSendv; `bytes` is what went out, in order, across the ranges, in every
//     status. After WantWrite or WantRead with bytes left over, call again
//     on that readiness with the same unsent bytes first (they are checked);
//     a send queue that keeps its unsent bytes until told they went does
//     exactly that.
//   - Close: Close() at QUIT and on a host's Disconnect, once the queued
//     replies are out; WantWrite means call again when writable. It sends
//     close_notify and does not wait for the peer's.
//   - Failure: Failed carries a text; the channel is then dead (further
//     calls fail at once, Close does nothing) and the owner closes the socket.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "net/io_status.h"
#include "net/tls/socket_bio.h"
#include "platform/sockets/socket_api.h"

struct ssl_st;  // OpenSSL's SSL

namespace ovt::net::tls {

class TlsContext;

struct TlsResult {
    IoStatus status = IoStatus::Done;
    size_t bytes = 0;   // received, or taken from the ranges, in every status
    std::string error;  // for Failed, and Vanished after a socket error

    // Waiting for the socket (WantRead or WantWrite).
    bool blocked() const { return status == IoStatus::WantRead || status == IoStatus::WantWrite; }
};

class TlsChannel {
  public:
    TlsChannel(const TlsContext& context, int socket);
    ~TlsChannel();
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    // Drives the server handshake; Done once it is complete (and at every
    // call after that).
    TlsResult Handshake();

    // Up to `capacity` plaintext bytes into `buffer`. Completes the handshake
    // first if it is not yet done.
    TlsResult Receive(char* buffer, size_t capacity);

    // Plaintext from `count` ranges, in order. See the retry rule above.
    TlsResult Send(const platform::SendRange* ranges, size_t count);

    // Plaintext (or unprocessed records) is held inside the channel: read
    // again without waiting for the socket.
    bool HasBufferedInput() const;

    // Sends close_notify once (after a send the socket had refused, if any).
    // Done when it has gone, or when there is nothing to notify: before the
    // handshake completed, after a failure, or when already sent.
    TlsResult Close();

    // The handshake has completed (it stays so after a close or failure).
    bool handshake_done() const { return *protocol_ != '\0'; }
    // The negotiated protocol ("TLSv1.3") and cipher suite
    // ("TLS_AES_256_GCM_SHA384"); empty before the handshake completes.
    const char* protocol() const { return protocol_; }
    const char* cipher() const { return cipher_; }

  private:
    TlsResult Translate(int result, size_t bytes);
    TlsResult Fail(std::string error, size_t bytes);
    TlsResult WriteRecord(const char* data, size_t size, size_t& written);
    void NoteHandshakeDone();

    SocketBioState socket_;
    ssl_st* ssl_ = nullptr;
    bool dead_ = false;  // a fatal failure or an end of stream: no close_notify
    bool closeSent_ = false;
    bool readBlocked_ = false;  // the last read waited for the socket (to read or to write)
    const char* protocol_ = "";
    const char* cipher_ = "";
    // A write the socket refused: OpenSSL holds its record and must be called
    // again with the same bytes, kept here.
    std::unique_ptr<char[]> staging_;
    size_t pending_ = 0;
};

}  // namespace ovt::net::tls
