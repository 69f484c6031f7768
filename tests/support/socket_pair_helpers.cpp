/*
 * Hands out kernel sockets wrapped in owning descriptors, and gives reads, accepts and pumping a
 * deadline on the monotonic clock, so that a silent peer ends a wait instead of hanging the test.
 * A TCP pair is built on one thread by listening on a port the kernel picks, connecting to it and
 * then accepting. Failures come back as an empty wrapper, a false or a short string, which the
 * caller has to check. The pumping functions run the calling thread's own message loop.
 */
#include "support/socket_pair_helpers.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "ovt/message_loop.h"

namespace ovt::socktest {

namespace {

int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool WaitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    // Reset closes the descriptor held so far and takes over the other's, which is left at -1 and
    // closes nothing.
    if (this != &other) Reset(other.Release());
    return *this;
}

int Fd::Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

StreamPair MakeStreamPair() {
    int fds[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
    return {Fd(fds[0]), Fd(fds[1])};
}

sockaddr_in LoopbackAddress(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

LoopbackListener ListenLoopback(int backlog) {
    LoopbackListener l;
    l.fd = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = LoopbackAddress(0);
    if (bind(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(l.fd.get(), backlog) != 0) {
        return {};
    }
    socklen_t len = sizeof addr;
    // Binding to port 0 made the kernel choose, so the real number is known only now.
    getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    l.port = ntohs(addr.sin_port);
    return l;
}

Fd ConnectLoopback(uint16_t port) {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = LoopbackAddress(port);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fd();
    return fd;
}

Fd AcceptBlocking(int listener) {
    if (!WaitReadable(listener, 10000)) return Fd();
    return Fd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

TcpPair MakeTcpPair() {
    LoopbackListener l = ListenLoopback(1);
    TcpPair p;
    // The connect completes against the listen backlog, before anyone accepts, so one thread can
    // do both in this order.
    p.client = ConnectLoopback(l.port);
    p.server = AcceptBlocking(l.fd.get());
    return p;
}

bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE that ends the
        // process.
        const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string ReadCount(int fd, size_t count) {
    std::string out;
    const int64_t end = NowMs() + 10000;
    char buf[65536];
    while (out.size() < count) {
        // The end is fixed once, so bytes that trickle in do not extend the wait.
        const int64_t left = end - NowMs();
        if (left <= 0 || !WaitReadable(fd, static_cast<int>(left))) break;
        const size_t want = count - out.size() < sizeof buf ? count - out.size() : sizeof buf;
        // Should the readiness be gone by now, this gives EAGAIN and another bounded wait instead
        // of blocking.
        const ssize_t n = recv(fd, buf, want, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

void CloseWithReset(Fd& fd) {
    // Lingering for zero seconds makes close drop unsent data and send the RST.
    linger lg{1, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    fd.Reset();
}

bool PumpUntil(const std::function<bool()>& done, int limitMs) {
    const int64_t end = NowMs() + limitMs;
    while (!done()) {
        const int64_t left = end - NowMs();
        if (left <= 0) return false;
        // Slices of at most 50 ms let the condition be looked at again even when no message comes.
        PumpMessages(static_cast<int32_t>(left < 50 ? left : 50));
    }
    return true;
}

void PumpFor(int ms) {
    const int64_t end = NowMs() + ms;
    for (int64_t left = ms; left > 0; left = end - NowMs()) {
        PumpMessages(static_cast<int32_t>(left));
    }
}

}  // namespace ovt::socktest
