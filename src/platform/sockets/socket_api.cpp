/*
 * Translates Windows Sockets style calls into Linux system calls and translates their failures
 * back. A typical call runs the system call, repeats it while a signal interrupts it, copies
 * errno, reports the outcome to the calling thread's event loop if it has one, and lastly stores
 * the mapped error through Fail. The copy comes before the report because the loop's own work may
 * change errno. The IPv4, IPv6 and peer forms only build or read socket addresses around
 * SocketBind and SocketAccept, so the loop hears of their accepts too. The startup count is per
 * thread, and the socket calls here do not consult it.
 */
#include "platform/sockets/socket_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/loop/event_loop.h"

namespace ovt::platform {

namespace {

// The ranges go to the kernel as they are.
static_assert(sizeof(SendRange) == sizeof(iovec));
// Equal sizes alone would not notice the two members in swapped order, so the offsets are checked
// as well. SocketSendv relies on this when it casts the array.
static_assert(offsetof(SendRange, bytes) == offsetof(iovec, iov_base));
static_assert(offsetof(SendRange, size) == offsetof(iovec, iov_len));

constexpr WORD kHighestVersion = MAKEWORD(2, 2);

thread_local int tlsStartupCount = 0;

// Returns SOCKET_ERROR so that int functions can end with it directly. Functions that return a
// SOCKET drop the result and return INVALID_SOCKET themselves.
int Fail(int err) {
    WSASetLastError(WsaErrorFromErrno(err));
    return SOCKET_ERROR;
}

// The loop that may have `s` selected: the calling thread's, when it has one.
EventLoop* Loop() {
    return EventLoop::CurrentIfAny();
}

}  // namespace

int WSAStartup(WORD version, WSADATA* data) {
    if (data == nullptr) return WSAEFAULT;
    const uint8_t major = version & 0xFF;
    const uint8_t minor = version >> 8;
    if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
    std::memset(data, 0, sizeof *data);
    // The words are compared whole, with the minor number in the high byte. Version 1.1 is 0x0101,
    // below 0x0202, and is granted as asked. Version 3.0 is 0x0003, also below 0x0202, so the test
    // on the major number is what brings it down to 2.2.
    data->wVersion = version < kHighestVersion && major <= 2 ? version : kHighestVersion;
    data->wHighVersion = kHighestVersion;
    // The structure was zeroed above and the copy stops one byte short, so the text stays
    // terminated even if it were cut.
    std::strncpy(data->szDescription, "ovt sockets over Linux epoll",
                 sizeof data->szDescription - 1);
    std::strncpy(data->szSystemStatus, "Running", sizeof data->szSystemStatus - 1);
    ++tlsStartupCount;
    return 0;
}

int WSACleanup() {
    // Tested before the decrement so that an extra cleanup cannot take the count below zero.
    if (tlsStartupCount == 0) {
        WSASetLastError(WSANOTINITIALISED);
        return SOCKET_ERROR;
    }
    --tlsStartupCount;
    return 0;
}

int WsaStartupCount() {
    return tlsStartupCount;
}

SOCKET SocketCreate(int family, int type, int protocol) {
    // Setting both flags in the call itself leaves no moment in which another thread could fork
    // and exec with the descriptor inherited.
    const SOCKET s = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (s < 0) {
        Fail(errno);
        return INVALID_SOCKET;
    }
    return s;
}

int SocketSetReuseAddress(SOCKET s) {
    const int on = 1;
    return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 0 : Fail(errno);
}

int SocketSetReusePort(SOCKET s) {
    const int on = 1;
    return setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 ? 0 : Fail(errno);
}

int SocketSetNoDelay(SOCKET s) {
    const int on = 1;
    return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0 : Fail(errno);
}

int SocketBind(SOCKET s, const sockaddr* addr, socklen_t len) {
    return bind(s, addr, len) == 0 ? 0 : Fail(errno);
}

int SocketListen(SOCKET s, int backlog) {
    if (listen(s, backlog) != 0) return Fail(errno);
    // Reported only once the socket really listens; a failed listen leaves the loop uninformed.
    if (EventLoop* loop = Loop()) loop->AfterListen(s);
    return 0;
}

int SocketConnect(SOCKET s, const sockaddr* addr, socklen_t len) {
    int result;
    do {
        result = connect(s, addr, len);
    } while (result != 0 && errno == EINTR);
    const int err = result == 0 ? 0 : errno;
    if (EventLoop* loop = Loop()) loop->AfterConnect(s, result, err);
    return result == 0 ? 0 : Fail(err);
}

SOCKET SocketAccept(SOCKET s, sockaddr* addr, socklen_t* len) {
    SOCKET client;
    do {
        // On Linux an accepted socket does not inherit the listener's non-blocking state, so both
        // flags are asked for again here.
        client = accept4(s, addr, len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (client < 0 && errno == EINTR);
    const int err = client < 0 ? errno : 0;
    if (EventLoop* loop = Loop()) {
        // The listener's outcome is reported on success and on failure, while the new descriptor
        // is announced only when there is one.
        loop->AfterAccept(s, client >= 0, err);
        if (client >= 0) loop->NoteAcceptedStream(client);
    }
    if (client < 0) {
        Fail(err);
        return INVALID_SOCKET;
    }
    return client;
}

int SocketRecv(SOCKET s, void* buf, int len, int flags) {
    // A negative length would turn into a huge size_t in the cast below.
    if (len < 0) return Fail(EINVAL);
    ssize_t n;
    do {
        n = recv(s, buf, static_cast<size_t>(len), flags);
    } while (n < 0 && errno == EINTR);
    const int err = n < 0 ? errno : 0;
    // The loop hears of data, end of stream (0) and errors alike. The count is at most len, so it
    // fits an int.
    if (EventLoop* loop = Loop()) loop->AfterRecv(s, len, flags, static_cast<int>(n), err);
    return n < 0 ? Fail(err) : static_cast<int>(n);
}

int SocketSend(SOCKET s, const void* buf, int len, int flags) {
    if (len < 0) return Fail(EINVAL);
    ssize_t n;
    do {
        n = send(s, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<int>(n);
    const int err = errno;
    // A send tells the loop only that the socket would take nothing. A partial count is returned
    // as success, and the caller has to send the rest.
    if (err == EAGAIN || err == EWOULDBLOCK) {
        if (EventLoop* loop = Loop()) loop->AfterSendRefused(s);
    }
    return Fail(err);
}

int SocketSendv(SOCKET s, const SendRange* ranges, int count) {
    if (count < 0) return Fail(EINVAL);
    msghdr msg{};
    msg.msg_iov = reinterpret_cast<iovec*>(const_cast<SendRange*>(ranges));
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n;
    do {
        // sendmsg takes flags where writev does not, and MSG_NOSIGNAL is needed to get EPIPE
        // instead of a signal.
        n = sendmsg(s, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
        if (EventLoop* loop = Loop()) loop->AfterSendRefused(s);
    }
    return Fail(err);
}

int SocketClose(SOCKET s) {
    // This must come before close: once closed, the number can be given to a new socket at once,
    // and a late Forget would hit that one.
    if (EventLoop* loop = Loop()) loop->Forget(s, true);
    return close(s) == 0 ? 0 : Fail(errno);
}

int SocketShutdownSend(SOCKET s) {
    return shutdown(s, SHUT_WR) == 0 ? 0 : Fail(errno);
}

int SocketBindIPv4(SOCKET s, uint32_t address, uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    // The address is already in network byte order and is stored as it is; only the port is
    // converted.
    in.sin_addr.s_addr = address;
    in.sin_port = htons(port);
    return SocketBind(s, reinterpret_cast<const sockaddr*>(&in), sizeof(in));
}

SOCKET SocketAcceptIPv4(SOCKET s, std::string* peer) {
    uint16_t port = 0;
    return SocketAcceptIPv4(s, peer, &port);
}

SOCKET SocketAcceptIPv4(SOCKET s, std::string* peer, uint16_t* port) {
    sockaddr_in in{};
    socklen_t length = sizeof(in);
    const SOCKET client = SocketAccept(s, reinterpret_cast<sockaddr*>(&in), &length);
    char text[INET_ADDRSTRLEN] = {};
    if (client != INVALID_SOCKET &&
        inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text)) != nullptr) {
        *peer = text;
        *port = ntohs(in.sin_port);
    } else {
        peer->clear();
        *port = 0;
    }
    return client;
}

int SocketBindIPv6(SOCKET s, const IPv6Address& address, uint16_t port) {
    const int off = 0;
    // Has to precede the bind, as Linux refuses to change this option on a bound socket. It is set
    // explicitly because the system default can be either way.
    if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) return Fail(errno);
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    std::memcpy(&in6.sin6_addr, address.bytes, sizeof address.bytes);
    in6.sin6_scope_id = address.scope;
    in6.sin6_port = htons(port);
    return SocketBind(s, reinterpret_cast<const sockaddr*>(&in6), sizeof(in6));
}

SOCKET SocketAcceptPeer(SOCKET s, std::string* peer, uint16_t* port) {
    // Large enough and suitably aligned for both families, since the listener's family is not
    // known here.
    sockaddr_storage any{};
    socklen_t length = sizeof(any);
    const SOCKET client = SocketAccept(s, reinterpret_cast<sockaddr*>(&any), &length);
    // Cleared before the result is looked at, so a failed accept leaves no values from an earlier
    // peer.
    peer->clear();
    *port = 0;
    if (client == INVALID_SOCKET) return client;
    char text[INET6_ADDRSTRLEN] = {};
    if (any.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&any);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) != nullptr) *peer = text;
        *port = ntohs(in->sin_port);
    } else if (any.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&any);
        // A mapped address carries the IPv4 address in the last four of its 16 bytes, so printing
        // from byte 12 gives plain dotted text.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            if (inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof(text)) != nullptr) {
                *peer = text;
            }
        } else if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text)) != nullptr) {
            *peer = text;
        }
        *port = ntohs(in6->sin6_port);
    }
    return client;
}

}  // namespace ovt::platform
