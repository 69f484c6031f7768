#include "net/socket_transport.h"

#include <climits>

namespace ovt::net {

namespace {

// Hands on no more than one call can count.
int ClampToInt(size_t n) {
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

// A refused call: `waiting` when the socket has no room or no data now.
IoResult Failure(IoStatus waiting) {
    const int error = platform::WSAGetLastError();
    return {error == platform::WSAEWOULDBLOCK ? waiting : IoStatus::Failed, 0};
}

}  // namespace

IoResult SocketTransport::Receive(char* into, size_t capacity) {
    const int n = platform::SocketRecv(*handle_, into, ClampToInt(capacity), 0);
    if (n > 0) return {IoStatus::Done, static_cast<size_t>(n)};
    if (n == 0) return {IoStatus::Closed, 0};
    return Failure(IoStatus::WantRead);
}

IoResult SocketTransport::Send(const ByteRange* parts, size_t count) {
    if (count == 0) return {IoStatus::Done, 0};
    const int r = count == 1
                      ? platform::SocketSend(*handle_, parts[0].bytes, ClampToInt(parts[0].size), 0)
                      : platform::SocketSendv(*handle_, parts, ClampToInt(count));
    if (r == platform::SOCKET_ERROR) return Failure(IoStatus::WantWrite);
    return {IoStatus::Done, static_cast<size_t>(r)};
}

}  // namespace ovt::net
