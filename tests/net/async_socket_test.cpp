// AsyncSocket: the six handlers, its window, its timers and its lifetime.
#include "net/async_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ovt/message_loop.h"
#include "support/socket_pair_helpers.h"

namespace ovt::net {
namespace {

using platform::FD_ACCEPT;
using platform::FD_CLOSE;
using platform::FD_CONNECT;
using platform::FD_OOB;
using platform::FD_READ;
using platform::FD_WRITE;
using platform::WM_SOCKET_NOTIFY;
using platform::WM_TIMER;
using platform::WSAMAKESELECTREPLY;

// An int64_t argument holds both an int32_t error and a uint32_t timer id unchanged, and the
// defaulted comparison lets a test compare whole logs at once.
struct Call {
    std::string slot;
    int64_t argument;
    bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Call& c) {
    return os << c.slot << "(" << c.argument << ")";
}

// Records every handler call into a log that outlives the socket.
class RecordingSocket : public AsyncSocket {
  public:
    explicit RecordingSocket(std::vector<Call>* log) : log_(log) {}
    using AsyncSocket::WindowProc;

    void OnRead(int32_t error) override { log_->push_back({"read", error}); }
    void OnWrite(int32_t error) override { log_->push_back({"write", error}); }
    void OnAccept(int32_t error) override { log_->push_back({"accept", error}); }
    void OnConnect(int32_t error) override { log_->push_back({"connect", error}); }
    void OnClose(int32_t error) override { log_->push_back({"close", error}); }
    void OnTimer(uint32_t id) override { log_->push_back({"timer", id}); }

  private:
    std::vector<Call>* log_;
};

// Repeats until a pump handles nothing, since a handler may post more. Messages left by an earlier
// test would otherwise upset exact counts such as a pump expected to handle one message.
void DrainLoop() {
    while (PumpMessages(0) > 0) {
    }
}

TEST(AsyncSocket, DispatchesEachEventToItsHandlerWithTheError) {
    struct Row {
        uint32_t event;
        const char* slot;  // null: no handler
    };
    // The combined values show that the event is compared as a whole, not bit by bit: FD_READ |
    // FD_WRITE reaches neither handler.
    const Row rows[] = {
        {FD_READ, "read"},
        {FD_WRITE, "write"},
        {FD_ACCEPT, "accept"},
        {FD_CONNECT, "connect"},
        {FD_CLOSE, "close"},
        {FD_OOB, nullptr},
        {0, nullptr},
        {64, nullptr},
        {FD_READ | FD_WRITE, nullptr},
        {0xFFFF, nullptr},
    };
    DrainLoop();
    std::vector<Call> log;
    RecordingSocket s(&log);
    ASSERT_NE(s.window(), nullptr);
    for (const Row& row : rows) {
        // 0xFFFF fills the 16 bits an error has in lParam and must arrive as 65535, not as -1.
        for (const uint32_t error : {0u, 10054u, 0xFFFFu}) {
            SCOPED_TRACE(testing::Message() << "event " << row.event << " error " << error);
            log.clear();
            const intptr_t lParam = WSAMAKESELECTREPLY(row.event, error);
            // Straight into the window procedure, and through the loop.
            EXPECT_EQ(s.WindowProc(WM_SOCKET_NOTIFY, 0, lParam), 1);
            ASSERT_TRUE(platform::PostMessage(s.window(), WM_SOCKET_NOTIFY, 0, lParam));
            EXPECT_EQ(PumpMessages(0), 1);
            if (row.slot == nullptr) {
                EXPECT_TRUE(log.empty());
            } else {
                const Call expected{row.slot, error};
                EXPECT_EQ(log, (std::vector<Call>{expected, expected}));
            }
        }
    }
}

TEST(AsyncSocket, TimerMessagesReachOnTimerAndOtherMessagesNothing) {
    std::vector<Call> log;
    RecordingSocket s(&log);
    EXPECT_EQ(s.WindowProc(WM_TIMER, 77, 0), 1);
    EXPECT_EQ(log, (std::vector<Call>{{"timer", 77}}));
    log.clear();
    // The lParam would be a valid FD_READ notification, so the message number alone keeps OnRead
    // from running.
    for (const uint32_t message : {0u, 1u, 1024u, 1026u, WM_TIMER + 1}) {
        EXPECT_EQ(s.WindowProc(message, 1, WSAMAKESELECTREPLY(FD_READ, 0)), 0) << message;
    }
    EXPECT_TRUE(log.empty());

    // The base handlers do nothing, and the procedure still answers.
    struct Plain : AsyncSocket {
        using AsyncSocket::WindowProc;
    } plain;
    EXPECT_EQ(plain.WindowProc(WM_SOCKET_NOTIFY, 0, WSAMAKESELECTREPLY(FD_CLOSE, 0)), 1);
    EXPECT_EQ(plain.WindowProc(WM_TIMER, 1, 0), 1);
    EXPECT_EQ(plain.WindowProc(1026, 0, 0), 0);
}

TEST(AsyncSocket, TimersRepeatUntilStoppedOnEachSocketsOwnWindow) {
    DrainLoop();
    std::vector<Call> firstLog, secondLog;
    RecordingSocket first(&firstLog);
    RecordingSocket second(&secondLog);  // its window class registration would have failed
    ASSERT_NE(first.window(), nullptr);
    ASSERT_NE(second.window(), nullptr);
    EXPECT_NE(first.window(), second.window());
    EXPECT_NE(second.StartTimer(10, 1), 0u);
    // An hour in milliseconds, so this timer cannot tick during the test; it shows that stopping
    // timer 1 leaves timer 2 alone, as the last StopTimer still finds it.
    EXPECT_NE(second.StartTimer(3600000, 2), 0u);
    ASSERT_TRUE(socktest::PumpUntil([&] { return secondLog.size() >= 3; }));
    EXPECT_TRUE(second.StopTimer(1));
    EXPECT_FALSE(second.StopTimer(1));
    for (const Call& c : secondLog) EXPECT_EQ(c, (Call{"timer", 1}));
    const size_t ticks = secondLog.size();
    socktest::PumpFor(50);
    EXPECT_EQ(secondLog.size(), ticks);
    EXPECT_TRUE(firstLog.empty());
    EXPECT_TRUE(second.StopTimer(2));
}

TEST(AsyncSocket, DestructionBalancesStartupEvenWithoutAHandle) {
    // Only differences from this value are checked, so startups made elsewhere do not matter. Each
    // socket adds one on construction and must give it back although its handle stays
    // INVALID_SOCKET.
    const int before = platform::WsaStartupCount();
    {
        AsyncSocket s;
        EXPECT_EQ(s.handle, platform::INVALID_SOCKET);
        EXPECT_EQ(platform::WsaStartupCount(), before + 1);
        AsyncSocket other;
        EXPECT_EQ(platform::WsaStartupCount(), before + 2);
    }
    EXPECT_EQ(platform::WsaStartupCount(), before);
}

TEST(AsyncSocket, DestructionClosesTheHandleAndDropsWhatIsQueued) {
    DrainLoop();
    const int before = platform::WsaStartupCount();
    socktest::StreamPair pair = socktest::MakeStreamPair();
    std::vector<Call> log;
    auto s = std::make_unique<RecordingSocket>(&log);
    // Another socket destroys it from inside a handler, ahead of its own notifications.
    struct Killer : AsyncSocket {
        // Points at the owner rather than the socket, so that reset() both destroys the socket and
        // leaves the test's s null.
        std::unique_ptr<RecordingSocket>* victim = nullptr;
        void OnRead(int32_t) override { victim->reset(); }
    } killer;
    killer.victim = &s;
    // Posted before the victim has anything queued, so the first message pumped destroys it and
    // whatever follows must be discarded.
    ASSERT_TRUE(platform::PostMessage(killer.window(), WM_SOCKET_NOTIFY, 0,
                                      WSAMAKESELECTREPLY(FD_READ, 0)));

    // Release hands the descriptor over, so that the socket alone closes it.
    s->handle = pair.a.Release();
    ASSERT_EQ(platform::WSAAsyncSelect(s->handle, s->window(), WM_SOCKET_NOTIFY,
                                       FD_READ | FD_WRITE | FD_CLOSE),
              0);
    ASSERT_TRUE(socktest::WriteAll(pair.b.get(), "pending"));
    platform::PostMessage(s->window(), WM_SOCKET_NOTIFY, 0, WSAMAKESELECTREPLY(FD_CLOSE, 0));
    ASSERT_NE(s->StartTimer(10, 5), 0u);
    // Two intervals of the 10 ms timer go by, so its tick is already due when the loop runs.
    usleep(20000);
    EXPECT_EQ(PumpMessages(0), 1);  // the killer's; FD_WRITE, FD_READ, FD_CLOSE, the tick dropped
    EXPECT_EQ(s, nullptr);
    // Keeps pumping so that a late notification or tick would still show up in the log, which the
    // test owns and can read after the socket is gone.
    socktest::PumpFor(30);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(socktest::ReadCount(pair.b.get(), 1), "");  // end of stream: the handle was closed
    EXPECT_EQ(platform::WsaStartupCount(), before + 1);   // the killer's remains
}

// A listening socket accepts a client into a second socket, which sees write,
// read and close in that order.
class Listener : public AsyncSocket {
  public:
    void OnAccept(int32_t) override {
        const SOCKET c = platform::SocketAccept(handle, nullptr, nullptr);
        if (c == platform::INVALID_SOCKET) return;
        auto session = std::make_unique<Session>();
        session->handle = c;
        // In Winsock an accepted socket starts with the listener's window and events; this call
        // directs its notifications to the session's own window.
        platform::WSAAsyncSelect(c, session->window(), WM_SOCKET_NOTIFY,
                                 FD_READ | FD_WRITE | FD_CLOSE);
        sessions.push_back(std::move(session));
    }

    class Session : public AsyncSocket {
      public:
        void OnRead(int32_t error) override {
            events.push_back({"read", error});
            char buf[16384];
            // One receive per notification is enough: Winsock posts FD_READ again if data remains
            // after it. An end of stream or an error adds nothing to received.
            const int n = platform::SocketRecv(handle, buf, sizeof buf, 0);
            if (n > 0) received.append(buf, static_cast<size_t>(n));
        }
        void OnWrite(int32_t error) override {
            events.push_back({"write", error});
            platform::SocketSend(handle, "220 hi\r\n", 8, 0);
        }
        void OnClose(int32_t error) override { events.push_back({"close", error}); }
        std::vector<Call> events;
        std::string received;
    };
    // Each session is allocated on its own, so a reference to one stays valid when the vector
    // grows.
    std::vector<std::unique_ptr<Session>> sessions;
};

TEST(AsyncSocket, ServesALoopbackConnection) {
    DrainLoop();
    Listener listener;
    listener.handle = platform::SocketCreate(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(listener.handle, platform::INVALID_SOCKET);
    // Port 0 lets the kernel choose a free port; getsockname later writes the chosen one into addr
    // for the client to connect to.
    sockaddr_in addr = socktest::LoopbackAddress(0);
    ASSERT_EQ(platform::SocketSetReuseAddress(listener.handle), 0);
    ASSERT_EQ(
        platform::SocketBind(listener.handle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(platform::SocketListen(listener.handle, 5), 0);
    ASSERT_EQ(platform::WSAAsyncSelect(listener.handle, listener.window(), WM_SOCKET_NOTIFY,
                                       FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE),
              0);
    socklen_t len = sizeof addr;
    getsockname(listener.handle, reinterpret_cast<sockaddr*>(&addr), &len);

    // The kernel completes the connection from the listen queue, so the client can connect before
    // the loop has run OnAccept.
    socktest::Fd client = socktest::ConnectLoopback(ntohs(addr.sin_port));
    ASSERT_GE(client.get(), 0);
    ASSERT_TRUE(socktest::PumpUntil([&] { return !listener.sessions.empty(); }));
    Listener::Session& session = *listener.sessions.front();
    // The first event is the write that sends the greeting, so ReadCount can then take its 8 bytes
    // without the loop running.
    ASSERT_TRUE(socktest::PumpUntil([&] { return !session.events.empty(); }));
    EXPECT_EQ(socktest::ReadCount(client.get(), 8), "220 hi\r\n");
    ASSERT_TRUE(socktest::WriteAll(client.get(), "HELO a\r\n"));
    // The client closes while its line may still be unread, so the session must deliver all the
    // data before it reports the close.
    client.Reset();
    ASSERT_TRUE(socktest::PumpUntil(
        [&] { return !session.events.empty() && session.events.back().slot == "close"; }));
    EXPECT_EQ(session.received, "HELO a\r\n");
    EXPECT_EQ(session.events.front(), (Call{"write", 0}));
    EXPECT_EQ(session.events.back(), (Call{"close", 0}));
    size_t writes = 0;
    // FD_WRITE comes once after WSAAsyncSelect and again only after a send would have blocked. The
    // 8-byte greeting does not fill the buffer, so a second write event would mean a spurious
    // notification and a repeated greeting.
    for (const Call& c : session.events) writes += c.slot == "write";
    EXPECT_EQ(writes, 1u);
}

}  // namespace
}  // namespace ovt::net
