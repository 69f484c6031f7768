// Ten thousand clients at once: every one is greeted and none is dropped, all
// of them are served a transaction while they are all connected, and all of
// them are gone once they have quit.
//
// The clients run in a child process with an epoll loop of their own, so that
// neither they nor their descriptors get in the way of the server, which this
// process runs on its thread by pumping the message loop. The two processes
// talk through pipes: the child reports each phase as done, the parent checks
// the server's side and lets the next phase begin.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "reliability/process_resources.h"
#include "support/smtp_test_support.h"

namespace ovt::test {
namespace {

constexpr int kClients = 10000;
// Connections the child keeps waiting for their greeting at one time: below
// the listener's backlog, so that no connection attempt is refused.
constexpr int kConnectWindow = 4;
constexpr rlim_t kDescriptorsPerProcess = kClients + 200;
constexpr int kTestLimitSeconds = 120;

const char kTransaction[] =
    "EHLO load.test\r\n"
    "MAIL FROM:<sender@load.test>\r\n"
    "RCPT TO:<rcpt@load.test>\r\n"
    "DATA\r\n"
    "Subject: load\r\n"
    "\r\n"
    "one message of many\r\n"
    ".\r\n";

// Counts the events of the server; holds nothing.
struct CountingSink final : ServerEventSink {
    int connected = 0;
    int disconnected = 0;
    int received = 0;
    void OnConnected(ISmtpUser*, SmtpActions&) override { ++connected; }
    void OnDisconnected(ISmtpUser*) override { ++disconnected; }
    void OnMailReceived(ISmtpUser*, SmtpActions&) override { ++received; }
};

// ---- the child: the clients ------------------------------------------------

struct Connection {
    int fd = -1;
    std::string in;
    bool greeted = false;
    bool served = false;
    bool closed = false;
    bool failed = false;  // a reply that should not have come
};

// The child keeps none of the server's descriptors (its listener above all:
// a copy would keep the port listening after the server closed it).
void CloseInheritedDescriptors(int keepA, int keepB) {
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != keepA && fd != keepB) ::close(fd);
    }
}

void Report(int out, char phase, int count) {
    const std::string line = phase + std::to_string(count) + "\n";
    (void)!::write(out, line.data(), line.size());
}

// Waits for the parent's go for the next phase; false when the parent is gone.
bool AwaitGo(int in) {
    char c = 0;
    return ::read(in, &c, 1) == 1;
}

// Reads what is there; false at the end of the stream or on an error.
bool Drain(Connection& c) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(c.fd, buf, sizeof(buf), 0);
        if (n > 0) {
            c.in.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

bool HasLine(const std::string& text, const char* line) {
    return text.find(line) != std::string::npos;
}

// A reply line that starts with 4 or 5: something was refused.
bool HasRefusal(const std::string& text) {
    for (size_t start = 0; start < text.size();) {
        if (text[start] == '4' || text[start] == '5') return true;
        const size_t end = text.find("\r\n", start);
        if (end == std::string::npos) break;
        start = end + 2;
    }
    return false;
}

int RunClients(uint16_t port, int toParent, int fromParent) {
    CloseInheritedDescriptors(toParent, fromParent);
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return 10;
    std::vector<Connection> conns(kClients);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    epoll_event events[256];
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(kTestLimitSeconds);
    auto expired = [&] { return std::chrono::steady_clock::now() > deadline; };

    // Phase 1: connect, a few at a time, until everyone has been greeted.
    int started = 0, greeted = 0, waiting = 0;
    while (greeted < kClients && !expired()) {
        while (waiting < kConnectWindow && started < kClients) {
            Connection& c = conns[started];
            c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (c.fd < 0) return 11;
            if (::connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 &&
                errno != EINPROGRESS) {
                return 12;
            }
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.u32 = static_cast<uint32_t>(started);
            if (::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev) != 0) return 13;
            ++started;
            ++waiting;
        }
        const int n = ::epoll_wait(ep, events, 256, 100);
        for (int i = 0; i < n; ++i) {
            Connection& c = conns[events[i].data.u32];
            const bool open = Drain(c);
            if (!c.greeted && c.in.find("\r\n") != std::string::npos) {
                c.greeted = true;
                c.failed = c.in.compare(0, 4, "220 ") != 0;
                c.in.clear();
                ++greeted;
                --waiting;
            }
            if (!open) c.closed = true;
        }
    }
    int dropped = 0;
    for (const Connection& c : conns) dropped += c.closed || c.failed;
    Report(toParent, 'G', greeted - dropped);
    if (!AwaitGo(fromParent)) return 14;

    // Phase 2: every client sends a whole transaction at once (the server
    // offers PIPELINING) and waits for the message to be accepted.
    for (Connection& c : conns) {
        if (::send(c.fd, kTransaction, sizeof(kTransaction) - 1, MSG_NOSIGNAL) !=
            static_cast<ssize_t>(sizeof(kTransaction) - 1)) {
            c.failed = true;
        }
    }
    int served = 0;
    while (served < kClients && !expired()) {
        const int n = ::epoll_wait(ep, events, 256, 100);
        for (int i = 0; i < n; ++i) {
            Connection& c = conns[events[i].data.u32];
            if (!Drain(c)) c.closed = true;
            if (!c.served && HasLine(c.in, "\r\n250 message accepted for delivery\r\n")) {
                c.served = true;
                c.failed = c.failed || HasRefusal(c.in);
                c.in.clear();
                ++served;
            }
        }
    }
    dropped = 0;
    for (const Connection& c : conns) dropped += c.closed || c.failed || !c.served;
    Report(toParent, 'S', kClients - dropped);
    if (!AwaitGo(fromParent)) return 15;

    // Phase 3: everyone quits and sees the connection closed.
    for (Connection& c : conns) {
        (void)!::send(c.fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
    }
    int closed = 0;
    for (Connection& c : conns) closed += c.closed;
    while (closed < kClients && !expired()) {
        const int n = ::epoll_wait(ep, events, 256, 100);
        for (int i = 0; i < n; ++i) {
            Connection& c = conns[events[i].data.u32];
            if (c.closed) continue;
            if (!Drain(c)) {
                c.closed = true;
                c.failed = c.failed || c.in.compare(0, 4, "221 ") != 0;
                ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                ++closed;
            }
        }
    }
    int quitCleanly = 0;
    for (const Connection& c : conns) quitCleanly += c.closed && !c.failed;
    Report(toParent, 'C', quitCleanly);
    for (const Connection& c : conns) ::close(c.fd);
    ::close(ep);
    return 0;
}

// ---- the parent: the server ------------------------------------------------

// Reads the child's next report ("G10000") while the server keeps running.
bool AwaitReport(int in, char phase, int* count, std::chrono::steady_clock::time_point deadline) {
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
        PumpMessages(5);
        char c;
        const ssize_t n = ::read(in, &c, 1);
        if (n == 0) return false;  // the child is gone
        if (n < 0) continue;
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line.empty() || line[0] != phase) return false;
        *count = std::atoi(line.c_str() + 1);
        return true;
    }
    return false;
}

SHORT UserCount(IovtSmtpServer* server) {
    ComPtr<ISmtpUsers> users;
    server->get_Users(users.put());
    SHORT n = -1;
    users->get_Count(&n);
    return n;
}

TEST(ManyConnections, TenThousandClientsAreAllServed) {
    const rlim_t hard = HardLimit(RLIMIT_NOFILE);
    if (hard < kDescriptorsPerProcess) {
        GTEST_SKIP() << "needs a descriptor limit of " << kDescriptorsPerProcess
                     << " per process (server and clients run in separate processes); the hard "
                        "limit RLIMIT_NOFILE is "
                     << hard;
    }
    ScopedSoftLimit descriptors(RLIMIT_NOFILE, kDescriptorsPerProcess);
    ASSERT_TRUE(descriptors.ok());
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(kTestLimitSeconds);

    // The messages' temporary files, in memory when the system offers it, so
    // that the test measures connections rather than the disk (on ext4 each
    // short message file costs milliseconds to delete while others are written).
    ScopedTemporaryDirectory messages(/*preferMemory=*/true);
    ASSERT_FALSE(messages.path().empty());
    LONG port = 0;
    ComPtr<IovtSmtpServer> server = StartServer(&port);
    ASSERT_TRUE(server);
    CountingSink sink;
    ASSERT_EQ(sink.Attach(server.get()), S_OK);
    const int descriptorsBefore = OpenDescriptorCount();

    int toParent[2], fromParent[2];
    ASSERT_EQ(::pipe2(toParent, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromParent, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(toParent[0]);
        ::close(fromParent[1]);
        ::_exit(RunClients(static_cast<uint16_t>(port), toParent[1], fromParent[0]));
    }
    ::close(toParent[1]);
    ::close(fromParent[0]);
    ::fcntl(toParent[0], F_SETFL, O_NONBLOCK);
    const int reports = toParent[0];
    const int go = fromParent[1];

    int count = 0;
    const bool greeted = AwaitReport(reports, 'G', &count, deadline);
    EXPECT_TRUE(greeted) << "the clients did not report their greetings in time";
    if (greeted) {
        EXPECT_EQ(count, kClients) << "clients greeted and still connected";
        EXPECT_EQ(sink.connected, kClients);
        EXPECT_EQ(UserCount(server.get()), kClients) << "all held at once";
        EXPECT_EQ(sink.disconnected, 0) << "none dropped";
        (void)!::write(go, "T", 1);
    }
    const bool served = greeted && AwaitReport(reports, 'S', &count, deadline);
    EXPECT_TRUE(!greeted || served) << "the clients did not report their transactions in time";
    if (served) {
        EXPECT_EQ(count, kClients) << "clients whose message was accepted";
        EXPECT_EQ(sink.received, kClients);
        EXPECT_EQ(UserCount(server.get()), kClients);
        EXPECT_TRUE(messages.Empty()) << "every temporary message file went with its message";
        (void)!::write(go, "Q", 1);
    }
    const bool quit = served && AwaitReport(reports, 'C', &count, deadline);
    EXPECT_TRUE(!served || quit) << "the clients did not report their QUIT in time";
    if (quit) {
        EXPECT_EQ(count, kClients) << "clients that got 221 and then saw the connection close";
        EXPECT_TRUE(PumpUntil([&] { return UserCount(server.get()) == 0; }, 10000));
        EXPECT_EQ(sink.disconnected, kClients);
    }
    ::close(go);
    ::close(reports);
    if (!quit) ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    PumpFor(50);
    EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore) << "every connection's descriptor closed";
    sink.Detach();
}

}  // namespace
}  // namespace ovt::test
