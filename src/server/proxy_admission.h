// A connection that must say whom a balancer forwards before it becomes a
// user: the balancer's header is read here, before the server raises
// Connecting, and nothing is ever sent.
//
// Only the header's own bytes are taken off the socket: each read first peeks
// at what has arrived, and consumes the peeked bytes only while the parser
// still needs more (every one of them then belongs to the header) or exactly
// the header's length once it is complete. What the client sent after the
// header stays in the socket for the session (or the TLS handshake) to read.
//
// The owner decides what follows through exactly one call: HeaderReceived
// with the socket handed over, or AdmissionFailed once the socket is closed
// (an invalid header, the peer's close, or no header within the time limit).
// Either call may destroy this object; nothing of it is used afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/async_socket.h"
#include "net/proxy/proxy_header.h"

namespace ovt::server {

class ProxyAdmission;

class ProxyAdmissionOwner {
  public:
    // `client` is the accepted socket, selected for nothing, positioned just
    // after the header; `address` and `port` are the client's from the
    // header, or the peer's own for a LOCAL header (then `local` is true).
    virtual void HeaderReceived(ProxyAdmission* admission, SOCKET client,
                                const std::string& address, uint16_t port, bool local) = 0;
    virtual void AdmissionFailed(ProxyAdmission* admission, const char* why) = 0;

  protected:
    ~ProxyAdmissionOwner() = default;
};

class ProxyAdmission final : public net::AsyncSocket {
  public:
    static constexpr uint32_t kHeaderTimeoutMs = 5000;
    // Bytes looked at in one read: a text header fits many times over; the
    // longest binary one takes several reads.
    static constexpr size_t kPeekBytes = 4096;

    // For a client accepted from `peer`:`peerPort`.
    ProxyAdmission(ProxyAdmissionOwner* owner, std::string peer, uint16_t peerPort);
    // Selects `client` and starts the time limit; takes the socket over only
    // as its last step, when nothing of it can fail any more.
    void Watch(SOCKET client);

    void OnRead(int32_t error) override;
    void OnClose(int32_t error) override;
    void OnTimer(uint32_t id) override;

  private:
    void ReadHeader();
    void Fail(const char* why);
    void Complete(const net::proxy::ProxyHeader& header);

    ProxyAdmissionOwner* owner_;  // plain back-reference: the owner holds this object
    std::string peer_;
    uint16_t peerPort_;
    std::vector<uint8_t> header_;  // the header's bytes consumed so far
};

}  // namespace ovt::server
