// Turning socket readiness into FD_* notifications.
//
// Each selected socket is in the epoll set once, edge-triggered, for input,
// output and peer close. An edge only says that something changed, so every
// registration keeps what it learnt (input may be waiting, output was refused,
// the peer has closed) and what was already posted, and the socket functions
// report what they saw through the After* calls:
//   - FD_READ is posted while input may be waiting and the previous FD_READ
//     was answered by a recv. A recv that filled its buffer may have left data,
//     so it posts the next FD_READ at once; a recv that took less emptied the
//     socket, and the next comes with the next input edge.
//   - FD_WRITE is posted at the first output edge after the selection, and
//     after a send was refused with EAGAIN (the kernel signals the edge when
//     space has freed).
//   - FD_ACCEPT is posted while a connection waits and the previous one was
//     answered by an accept; an accept that found no descriptor or memory is
//     retried with a notification after kAcceptRetryMs.
//   - FD_CLOSE is posted once the peer's close has been seen and no input is
//     left for read notifications: when a recv returns 0 or a connection
//     error, when the peer has closed and a recv took less than it asked for,
//     or when the close is seen with nothing unread and no FD_READ pending.
//     A connection error (a reset) posts it at once while the owner is not
//     reading (the last FD_READ was not answered and none is queued).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/loop/event_loop.h"
#include "platform/sockets/socket_api.h"

namespace ovt::platform {

namespace {

constexpr int64_t kAcceptRetryMs = 100;
constexpr uint32_t kSelectableEvents =
    FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

// Errors of a recv that mean the connection is gone.
bool IsConnectionLost(int err) {
    switch (err) {
        case ECONNRESET:
        case ECONNABORTED:
        case ETIMEDOUT:
        case EPIPE:
        case ENETRESET:
        case ENETUNREACH:
        case EHOSTUNREACH:
        case EHOSTDOWN:
            return true;
        default:
            return false;
    }
}

int PendingSocketError(SOCKET s) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return 0;
    return err;
}

bool IsListening(SOCKET s) {
    int on = 0;
    socklen_t len = sizeof on;
    return getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on != 0;
}

bool IsConnected(SOCKET s) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    return getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

bool IsTcpConnecting(SOCKET s) {
    tcp_info info{};
    socklen_t len = sizeof info;
    return getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
           info.tcpi_state == TCP_SYN_SENT;
}

uint64_t EpollToken(SOCKET s, uint32_t generation) {
    return (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(s);
}

}  // namespace

SocketRegistration* EventLoop::Find(SOCKET s) {
    if (s < 0 || static_cast<size_t>(s) >= sockets_.size()) return nullptr;
    SocketRegistration& r = sockets_[static_cast<size_t>(s)];
    return r.active ? &r : nullptr;
}

bool EventLoop::Watch(SOCKET s, const SocketRegistration& r, bool modify) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = EpollToken(s, r.generation);
    if (epoll_ctl(epoll_, modify ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s, &ev) == 0) return true;
    // The descriptor was closed behind our back and reused, or was never removed.
    if (modify && errno == ENOENT) return epoll_ctl(epoll_, EPOLL_CTL_ADD, s, &ev) == 0;
    if (!modify && errno == EEXIST) return epoll_ctl(epoll_, EPOLL_CTL_MOD, s, &ev) == 0;
    return false;
}

void EventLoop::NoteAcceptedStream(SOCKET s) {
    if (s < 0) return;
    if (static_cast<size_t>(s) >= sockets_.size()) {
        size_t size = sockets_.empty() ? 64 : sockets_.size();
        while (size <= static_cast<size_t>(s)) size *= 2;
        sockets_.resize(size);
    }
    SocketRegistration& r = sockets_[static_cast<size_t>(s)];
    r.active = false;
    ++r.generation;
    r.acceptedStream = true;
}

int EventLoop::Select(SOCKET s, SocketWindow* window, uint32_t message, uint32_t events) {
    events &= kSelectableEvents;
    const bool accepted = s >= 0 && static_cast<size_t>(s) < sockets_.size() &&
                          sockets_[static_cast<size_t>(s)].acceptedStream;
    int type = 0;
    socklen_t typeLen = sizeof type;
    if (!accepted && (s < 0 || getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0)) {
        WSASetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    if (events == 0) {
        Forget(s);
        return 0;
    }
    if (!Owns(window)) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (!accepted) {
        const int flags = fcntl(s, F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(s, F_SETFL, flags | O_NONBLOCK);
    }

    if (static_cast<size_t>(s) >= sockets_.size()) {
        size_t size = sockets_.empty() ? 64 : sockets_.size();
        while (size <= static_cast<size_t>(s)) size *= 2;
        sockets_.resize(size);
    }
    SocketRegistration& r = sockets_[static_cast<size_t>(s)];
    const bool wasActive = r.active;
    const bool closeDelivered = wasActive && r.closeState == kCloseDelivered;
    const uint32_t generation = r.generation + 1;

    r = SocketRegistration{};
    r.generation = generation;  // notifications of an earlier selection are dropped
    r.window = window;
    r.windowGeneration = window->generation;
    r.message = message;
    r.events = static_cast<uint8_t>(events);
    r.active = true;
    r.acceptedStream = accepted;
    r.listening = !accepted && IsListening(s);
    r.connected = accepted || (!r.listening && IsConnected(s));
    if (!r.listening && !r.connected) {
        // A connection that was reset before the selection has no peer any
        // more but a pending error: it is a connection whose close is due.
        const int lost = PendingSocketError(s);
        if (lost != 0) {
            r.connected = true;
            r.peerClosed = true;
            r.lostError = static_cast<uint16_t>(WsaErrorFromErrno(lost));
        } else {
            r.connecting = IsTcpConnecting(s);
        }
    }
    r.readEnabled = true;
    r.acceptEnabled = true;
    r.writeWanted = (events & FD_WRITE) != 0;
    r.closeState = closeDelivered ? kCloseDelivered : kCloseNone;

    // Adding (or modifying) the registration makes epoll report the present
    // state as the first edge: waiting input, free space, a pending close.
    if (!Watch(s, r, wasActive)) {
        const int err = errno;
        r.active = false;
        ++r.generation;
        WSASetLastError(WsaErrorFromErrno(err));
        return SOCKET_ERROR;
    }
    return 0;
}

void EventLoop::Forget(SOCKET s, bool closing) {
    if (s >= 0 && static_cast<size_t>(s) < sockets_.size()) {
        sockets_[static_cast<size_t>(s)].acceptedStream = false;  // the number may be reused
    }
    SocketRegistration* r = Find(s);
    if (r == nullptr) return;
    if (!closing) epoll_ctl(epoll_, EPOLL_CTL_DEL, s, nullptr);
    r->active = false;
    ++r->generation;
}

void EventLoop::PostSocketEvent(SOCKET s, SocketRegistration& r, uint32_t event, uint32_t error) {
    Notification n;
    n.window = r.window;
    n.windowGeneration = r.windowGeneration;
    n.message = r.message;
    n.wParam = static_cast<uintptr_t>(s);
    n.lParam = WSAMAKESELECTREPLY(event, error);
    n.source = NotificationSource::Socket;
    n.socket = s;
    n.sourceGeneration = r.generation;
    Post(n);
}

void EventLoop::MaybePostRead(SOCKET s, SocketRegistration& r) {
    if ((r.events & FD_READ) == 0 || !r.readReady || !r.readEnabled || r.readQueued) return;
    if (r.closeState != kCloseNone) return;
    r.readQueued = true;
    PostSocketEvent(s, r, FD_READ, 0);
}

void EventLoop::MaybePostAccept(SOCKET s, SocketRegistration& r) {
    if ((r.events & FD_ACCEPT) == 0 || !r.acceptReady || !r.acceptEnabled || r.acceptQueued) return;
    r.acceptQueued = true;
    PostSocketEvent(s, r, FD_ACCEPT, 0);
}

void EventLoop::PostClose(SOCKET s, SocketRegistration& r, uint32_t error) {
    if (error == 0) error = r.lostError;
    r.peerClosed = true;
    r.readReady = false;
    if ((r.events & FD_CLOSE) == 0 || r.closeState != kCloseNone) return;
    r.closeState = kCloseQueued;
    PostSocketEvent(s, r, FD_CLOSE, error);
}

void EventLoop::CheckPeerClose(SOCKET s, SocketRegistration& r) {
    if (!r.peerClosed || r.closeState != kCloseNone) return;
    if ((r.events & FD_READ) != 0) {
        // An FD_READ that is queued or not yet answered by a recv: that recv
        // finds the end of the input and posts the close. A connection that
        // was reset is closed at once, though, while its owner is not reading
        // (it may be waiting for its peer to take what it sent).
        if (r.readQueued || (!r.readEnabled && !r.connectionLost)) return;
        int unread = 0;
        if (r.readEnabled && ioctl(s, FIONREAD, &unread) == 0 && unread > 0) {
            r.readReady = true;  // deliver the rest first
            return;
        }
    }
    PostClose(s, r, static_cast<uint32_t>(WsaErrorFromErrno(PendingSocketError(s))));
}

void EventLoop::OnSocketEvent(SOCKET s, uint32_t generation, uint32_t events) {
    SocketRegistration* found = Find(s);
    if (found == nullptr || found->generation != generation) return;
    SocketRegistration& r = *found;

    if (r.listening) {
        if (events & EPOLLIN) {
            r.acceptReady = true;
            MaybePostAccept(s, r);
        }
        return;
    }
    if (r.connecting) {
        if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
        const int err = PendingSocketError(s);
        r.connecting = false;
        r.connected = err == 0;
        if (r.events & FD_CONNECT) {
            PostSocketEvent(s, r, FD_CONNECT, static_cast<uint32_t>(WsaErrorFromErrno(err)));
        }
        if (err != 0) return;
    }
    // An unconnected socket reports output and hang-up; neither means anything yet.
    if (!r.connected) return;

    if (events & EPOLLIN) r.readReady = true;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) r.peerClosed = true;
    if (events & EPOLLERR) r.connectionLost = true;
    if ((events & EPOLLOUT) && r.writeWanted) {
        r.writeWanted = false;
        if (!r.writeQueued) {
            r.writeQueued = true;
            PostSocketEvent(s, r, FD_WRITE, 0);
        }
    }
    CheckPeerClose(s, r);
    MaybePostRead(s, r);
}

void EventLoop::NoteDelivered(const Notification& n) {
    SocketRegistration* r = Find(n.socket);
    if (r == nullptr) return;
    switch (WSAGETSELECTEVENT(n.lParam)) {
        case FD_READ:
            r->readQueued = false;
            r->readEnabled = false;  // the next FD_READ waits for a recv
            break;
        case FD_WRITE:
            r->writeQueued = false;
            break;
        case FD_ACCEPT:
            r->acceptQueued = false;
            r->acceptEnabled = false;  // the next FD_ACCEPT waits for an accept
            break;
        case FD_CLOSE:
            r->closeState = kCloseDelivered;
            break;
        default:
            break;
    }
}

void EventLoop::AfterRecv(SOCKET s, int len, int flags, int result, int err) {
    SocketRegistration* found = Find(s);
    if (found == nullptr) return;
    SocketRegistration& r = *found;
    r.readEnabled = true;
    if (result > 0) {
        if (result >= len || (flags & MSG_PEEK) != 0) {
            r.readReady = true;  // data may remain
            MaybePostRead(s, r);
        } else {
            r.readReady = false;  // drained: wait for the next input edge
            if (r.peerClosed) PostClose(s, r, 0);
        }
    } else if (result == 0) {
        if (len > 0) PostClose(s, r, 0);
    } else if (err == EAGAIN || err == EWOULDBLOCK) {
        r.readReady = false;
        CheckPeerClose(s, r);
    } else if (IsConnectionLost(err)) {
        PostClose(s, r, static_cast<uint32_t>(WsaErrorFromErrno(err)));
    }
}

void EventLoop::AfterSendRefused(SOCKET s) {
    SocketRegistration* r = Find(s);
    if (r != nullptr && (r->events & FD_WRITE) != 0) r->writeWanted = true;
}

void EventLoop::AfterAccept(SOCKET s, bool accepted, int err) {
    SocketRegistration* found = Find(s);
    if (found == nullptr || !found->listening) return;
    SocketRegistration& r = *found;
    if (accepted || err == ECONNABORTED || err == EPROTO) {
        // More may wait: the next accept tells (EAGAIN clears this), which
        // costs less than asking the kernel after every accept.
        r.acceptEnabled = true;
        r.acceptReady = true;
        MaybePostAccept(s, r);
    } else if (err == EAGAIN || err == EWOULDBLOCK) {
        r.acceptEnabled = true;
        r.acceptReady = false;
    } else if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // The connection still waits; offer it again once descriptors may have
        // been freed, without spinning on the edge that will not come.
        r.acceptEnabled = false;
        if (!r.acceptRetrying) {
            r.acceptRetrying = true;
            const uint32_t t = timers_.Allocate();
            timers_[t].socket = s;
            timers_[t].socketGeneration = r.generation;
            ScheduleTimer(t, MonotonicNanoseconds() + kAcceptRetryMs * 1000000);
        }
    } else {
        r.acceptEnabled = true;
    }
}

void EventLoop::OnAcceptRetry(const TimerRecord& timer) {
    SocketRegistration* r = Find(timer.socket);
    if (r == nullptr || r->generation != timer.socketGeneration) return;
    r->acceptRetrying = false;
    r->acceptEnabled = true;
    r->acceptReady = true;
    MaybePostAccept(timer.socket, *r);
}

void EventLoop::AfterListen(SOCKET s) {
    SocketRegistration* r = Find(s);
    if (r == nullptr) return;
    r->listening = true;
    r->connected = false;
    r->connecting = false;
}

void EventLoop::AfterConnect(SOCKET s, int result, int err) {
    SocketRegistration* found = Find(s);
    if (found == nullptr) return;
    SocketRegistration& r = *found;
    if (result == 0) {
        r.connecting = false;
        r.connected = true;
        if (r.events & FD_CONNECT) PostSocketEvent(s, r, FD_CONNECT, 0);
        Watch(s, r, true);  // report the present state (output space) as an edge
    } else if (err == EINPROGRESS) {
        r.connecting = true;
    }
}

}  // namespace ovt::platform
