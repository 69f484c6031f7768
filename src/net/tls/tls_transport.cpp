#include "net/tls/tls_transport.h"

#include <utility>

namespace ovt::net::tls {

TlsTransport::TlsTransport(const TlsContext& context, SOCKET socket, SecuredCallback secured)
    : channel_(context, static_cast<int>(socket)), secured_(std::move(secured)) {}

void TlsTransport::NoteSecured() {
    if (!secured_ || !channel_.handshake_done()) return;
    // The member is emptied before the call, so a nested or later NoteSecured finds nothing to
    // run.
    SecuredCallback secured = std::move(secured_);
    secured_ = nullptr;
    secured(channel_.protocol(), channel_.cipher());
}

IoStatus TlsTransport::Handshake() {
    const IoStatus status = channel_.Handshake().status;
    NoteSecured();
    return status;
}

IoResult TlsTransport::Receive(char* into, size_t capacity) {
    const TlsResult r = channel_.Receive(into, capacity);
    NoteSecured();
    // A read that moved nothing is never Done.
    if (r.status == IoStatus::Done && r.bytes == 0) return {IoStatus::WantRead, 0};
    return {r.status, r.bytes};
}

IoResult TlsTransport::Send(const ByteRange* parts, size_t count) {
    const TlsResult r = channel_.Send(parts, count);
    return {r.status, r.bytes};
}

void TlsTransport::Shutdown() {
    channel_.Close();
}

}  // namespace ovt::net::tls
