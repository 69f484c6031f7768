// The thread's message loop, socket windows, WSAAsyncSelect, timers and the
// socket functions, over real sockets (AF_UNIX pairs and TCP on 127.0.0.1).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ovt/message_loop.h"
#include "platform/loop/event_loop.h"
#include "platform/loop/socket_window.h"
#include "platform/loop/timer_table.h"
#include "platform/sockets/socket_api.h"
#include "support/socket_pair_helpers.h"

namespace ovt::platform {
namespace {

using socktest::Fd;
using socktest::PumpFor;
using socktest::PumpUntil;

// Drives a thread's message loop through real sockets and timers and checks what reaches a window,
// in what order and how often. A Recorder owns one socket window, logs each message it gets and
// then hands it to the test's own handler, which may read, send, close or pump again. Tests select
// socket events or set timers on that window, make the peer act, then pump until a condition
// holds, and often pump a little longer to show that nothing more comes. The loop belongs to the
// thread and outlives a test, so loop tests drain it first. Descriptors given to SocketClose are
// released from their owner beforehand.
struct Message {
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
};

// A socket window that records what it receives and may act on it.
class Recorder final : public WindowTarget {
  public:
    // The window gets a pointer to this object while got and onMessage are not yet constructed, so
    // no message may be dispatched from inside the constructor. The stored pointer is also why
    // copying is deleted: a copy would share the handle but never be the target.
    Recorder() : window(CreateSocketWindow(this)) {}
    // The destructor body runs before the members are destroyed, so the window is gone by the time
    // the log and the handler are torn down.
    ~Recorder() { Destroy(); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Clearing the handle makes a second call do nothing, so a test may destroy the window early
    // and still let the destructor run.
    void Destroy() {
        if (window != nullptr) DestroySocketWindow(window);
        window = nullptr;
    }

    // The message is logged before the handler runs, so a handler that counts events or ticks
    // already sees the current one. The handler gets the local copy, not the element in got: a
    // handler that pumps again can append to the vector and move its elements.
    intptr_t WindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        const Message m{message, wParam, lParam};
        got.push_back(m);
        if (onMessage) onMessage(m);
        return 1;
    }

    // Counts by event code whatever the error half of lParam says, so an FD_CLOSE that carries
    // WSAECONNRESET counts like a clean one. It can be called while pumping, which makes it usable
    // as a wait condition.
    size_t Count(uint32_t event) const {
        size_t n = 0;
        for (const Message& m : got) {
            if (m.message == WM_SOCKET_NOTIFY && WSAGETSELECTEVENT(m.lParam) == event) ++n;
        }
        return n;
    }
    // A timer message carries its timer id in wParam; the comparison yields 0 or 1, which is added
    // to the count.
    size_t Ticks(uintptr_t id) const {
        size_t n = 0;
        for (const Message& m : got) n += m.message == WM_TIMER && m.wParam == id;
        return n;
    }

    // Null after Destroy. Tests that need a stale handle must copy it before that.
    HWND window;
    std::vector<Message> got;
    // Optional: when empty, the window only records. Tests may replace it between pumps.
    std::function<void(const Message&)> onMessage;
};

bool IsEvent(const Message& m, uint32_t event) {
    return m.message == WM_SOCKET_NOTIFY && WSAGETSELECTEVENT(m.lParam) == event;
}

// With a timeout of 0 this samples the present state and never waits. A hangup or error on the
// descriptor also counts, because poll reports those unasked.
bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// Drains whatever is queued, so each test starts from an idle loop.
void DrainLoop() {
    // The loop stops at 0 and also at the -1 that reports a quit request, so a request left behind
    // by an earlier test is consumed here as well.
    while (PumpMessages(0) > 0) {
    }
}

// The events of a connected stream. FD_ACCEPT and FD_CONNECT are left out and added where a test
// needs them.
constexpr uint32_t kStreamEvents = FD_READ | FD_WRITE | FD_CLOSE;

// ---- timer table ---------------------------------------------------------------

TEST(TimerTable, PopsInDeadlineOrderThroughMovesAndRemovals) {
    // The table is run beside a plain map that is searched in full for its minimum. The fixed seed
    // makes a failing step repeatable. Two of three operations schedule, which often moves a timer
    // that is already scheduled; the third unschedules, often one that is not scheduled, which
    // must change nothing.
    TimerTable table;
    std::map<uint32_t, int64_t> reference;  // timer -> deadline of the scheduled ones
    std::vector<uint32_t> timers;
    std::mt19937 random(12345);
    for (int i = 0; i < 200; ++i) timers.push_back(table.Allocate());
    for (int step = 0; step < 20000; ++step) {
        const uint32_t t = timers[random() % timers.size()];
        const int op = static_cast<int>(random() % 3);
        if (op < 2) {
            const int64_t deadline = static_cast<int64_t>(random() % 1000);
            table.Schedule(t, deadline);
            reference[t] = deadline;
        } else {
            table.Unschedule(t);
            reference.erase(t);
        }
        ASSERT_EQ(table.ScheduledCount(), reference.size());
        if (!reference.empty()) {
            int64_t earliest = INT64_MAX;
            // With up to 200 timers on only 1000 possible deadlines, ties are common. The check
            // therefore asks that the timer reported as earliest has the smallest deadline, not
            // that it is one particular timer.
            for (const auto& [timer, deadline] : reference) earliest = std::min(earliest, deadline);
            ASSERT_EQ(table.EarliestDeadline(), earliest);
            ASSERT_EQ(reference.at(table.Earliest()), earliest);
        }
    }
    // Deadlines run from 0 to 999, so -1 lies below each of them and the first comparison passes.
    // Removing the earliest timer each time must give a sequence that never falls, though equal
    // neighbours are fine.
    int64_t last = -1;
    while (!table.Empty()) {
        const int64_t d = table.EarliestDeadline();
        EXPECT_GE(d, last);
        last = d;
        table.Unschedule(table.Earliest());
    }
    // Unscheduling keeps the record allocated, so 20000 steps leave exactly the 200 records made
    // at the start.
    EXPECT_EQ(table.Capacity(), 200u);
}

// Releasing a timer that is still scheduled must take it off the schedule too. The next Allocate
// hands out the same index, so the index alone cannot tell the new timer from the old; the changed
// generation can. The old generation is copied first because the record is reused in place.
TEST(TimerTable, ReleasedRecordsAreReusedWithNewGeneration) {
    TimerTable table;
    const uint32_t a = table.Allocate();
    table.Schedule(a, 5);
    const uint32_t generation = table[a].generation;
    table.Release(a);
    EXPECT_TRUE(table.Empty());
    const uint32_t b = table.Allocate();
    EXPECT_EQ(b, a);
    EXPECT_NE(table[b].generation, generation);
    EXPECT_EQ(table.Capacity(), 1u);
}

// ---- posting and dispatching -------------------------------------------------

TEST(MessageLoop, PostedMessagesArriveInOrderAndPumpCountsThem) {
    DrainLoop();
    Recorder r;
    ASSERT_NE(r.window, nullptr);
    for (uint32_t i = 0; i < 5; ++i)
        ASSERT_TRUE(PostMessage(r.window, 2000 + i, i, -static_cast<intptr_t>(i)));
    // The return value is the number of messages dispatched in this pass. The negated lParam
    // values show that the sign survives the trip through the queue.
    EXPECT_EQ(PumpMessages(0), 5);
    ASSERT_EQ(r.got.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(r.got[i].message, 2000 + i);
        EXPECT_EQ(r.got[i].wParam, i);
        EXPECT_EQ(r.got[i].lParam, -static_cast<intptr_t>(i));
    }
    EXPECT_EQ(PumpMessages(0), 0);
}

// If a pass kept going until the queue was empty, a handler that posts a message for each one it
// gets would hold the caller forever. Here message 1 posts message 2, the first pass still returns
// 1, and message 2 waits for the second pass.
TEST(MessageLoop, APassDispatchesOnlyWhatWasQueuedWhenItBegan) {
    DrainLoop();
    Recorder r;
    r.onMessage = [&](const Message& m) {
        if (m.message == 1) PostMessage(r.window, 2, 0, 0);
    };
    PostMessage(r.window, 1, 0, 0);
    EXPECT_EQ(PumpMessages(0), 1);
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(PumpMessages(0), 1);
    ASSERT_EQ(r.got.size(), 2u);
    EXPECT_EQ(r.got[1].message, 2u);
}

// The outer pass begins with three messages queued. While it handles message 1, the inner pump
// delivers 2 and 3, so the outer pass must notice that its remaining messages are gone and return
// 1, not 3.
TEST(MessageLoop, HandlerMayPumpAgain) {
    DrainLoop();
    Recorder r;
    std::vector<std::string> order;
    r.onMessage = [&](const Message& m) {
        order.push_back("begin " + std::to_string(m.message));
        if (m.message == 1) {
            EXPECT_EQ(PumpMessages(0), 2);  // takes 2 and 3 from under the outer pass
        }
        order.push_back("end " + std::to_string(m.message));
    };
    PostMessage(r.window, 1, 0, 0);
    PostMessage(r.window, 2, 0, 0);
    PostMessage(r.window, 3, 0, 0);
    EXPECT_EQ(PumpMessages(0), 1);
    const std::vector<std::string> expected = {"begin 1", "begin 2", "end 2",
                                               "begin 3", "end 3",   "end 1"};
    EXPECT_EQ(order, expected);
}

TEST(MessageLoop, BusySocketDoesNotStarveOthers) {
    DrainLoop();
    socktest::StreamPair busy = socktest::MakeStreamPair();
    socktest::StreamPair quiet = socktest::MakeStreamPair();
    Recorder r;
    // The busy socket never runs dry: every byte read is replaced by another.
    int refills = 0;
    r.onMessage = [&](const Message& m) {
        char c;
        if (!IsEvent(m, FD_READ)) return;
        const auto s = static_cast<SOCKET>(m.wParam);
        // The counter caps the refills at 100000, so a loop that did starve the quiet socket would
        // end in a failed check instead of running forever.
        if (SocketRecv(s, &c, 1, 0) == 1 && s == busy.a.get() && ++refills < 100000) {
            socktest::WriteAll(busy.b.get(), "x");
        }
    };
    ASSERT_TRUE(socktest::WriteAll(busy.b.get(), "x"));
    ASSERT_EQ(WSAAsyncSelect(busy.a.get(), r.window, WM_SOCKET_NOTIFY, FD_READ), 0);
    ASSERT_EQ(WSAAsyncSelect(quiet.a.get(), r.window, WM_SOCKET_NOTIFY, FD_READ), 0);
    EXPECT_EQ(PumpMessages(0), 1);  // the busy socket's first FD_READ, and its next is queued
    ASSERT_TRUE(socktest::WriteAll(quiet.b.get(), "q"));
    EXPECT_EQ(PumpMessages(100), 2);  // one busy FD_READ, then the quiet socket's
    ASSERT_EQ(r.got.size(), 3u);
    EXPECT_EQ(r.got[2].wParam, static_cast<uintptr_t>(quiet.a.get()));
    // Release gives up ownership without closing, so the descriptor is closed once, by
    // SocketClose, and the Fd destructor has nothing left to close.
    SocketClose(busy.a.Release());
    SocketClose(quiet.a.Release());
}

// ---- FD_READ -----------------------------------------------------------------

TEST(SocketRead, DeliveredAgainWhileDataIsUnread) {
    DrainLoop();
    socktest::StreamPair pair = socktest::MakeStreamPair();
    Recorder r;
    std::string received;
    // Each notification is answered with a single recv of at most 4 bytes. Whatever stays unread
    // must bring another FD_READ by itself, since the peer writes nothing more in the meantime.
    r.onMessage = [&](const Message& m) {
        if (!IsEvent(m, FD_READ)) return;
        char buf[4];
        const int n = SocketRecv(pair.a.get(), buf, sizeof buf, 0);
        if (n > 0) received.append(buf, static_cast<size_t>(n));
    };
    ASSERT_EQ(WSAAsyncSelect(pair.a.get(), r.window, WM_SOCKET_NOTIFY, FD_READ | FD_CLOSE), 0);
    ASSERT_TRUE(socktest::WriteAll(pair.b.get(), "0123456789"));
    ASSERT_TRUE(PumpUntil([&] { return received.size() == 10; }));
    EXPECT_EQ(received, "0123456789");
    EXPECT_EQ(r.Count(FD_READ), 3u);  // 4 + 4 + 2: the short read emptied the socket
    // The wait condition already holds after the third read; the extra pumping gives a surplus
    // notification time to show up before the count is checked again.
    PumpFor(50);
    EXPECT_EQ(r.Count(FD_READ), 3u);
    // New data brings FD_READ back.
    ASSERT_TRUE(socktest::WriteAll(pair.b.get(), "ab"));
    ASSERT_TRUE(PumpUntil([&] { return received.size() == 12; }));
    EXPECT_EQ(r.Count(FD_READ), 4u);
    EXPECT_EQ(r.Count(FD_CLOSE), 0u);
    SocketClose(pair.a.Release());
}

// FD_READ is armed by a recv, not by arriving data. The peer sends 3 + 3 * 4 = 15 bytes in four
// writes, yet one notification stands until the test reads. Two reads of 2 bytes then leave 11
// unread, and both together may queue only one more.
TEST(SocketRead, NoSecondReadNotificationBeforeARecv) {
    DrainLoop();
    socktest::StreamPair pair = socktest::MakeStreamPair();
    Recorder r;  // never reads
    ASSERT_EQ(WSAAsyncSelect(pair.a.get(), r.window, WM_SOCKET_NOTIFY, FD_READ), 0);
    ASSERT_TRUE(socktest::WriteAll(pair.b.get(), "one"));
    ASSERT_TRUE(PumpUntil([&] { return r.Count(FD_READ) == 1; }));
    // More data arrives, edge after edge, but the first FD_READ was not answered.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(socktest::WriteAll(pair.b.get(), "more"));
        PumpFor(20);
    }
    EXPECT_EQ(r.Count(FD_READ), 1u);
    // A recv that fills its buffer leaves data, so exactly one FD_READ follows.
    char buf[2];
    ASSERT_EQ(SocketRecv(pair.a.get(), buf, sizeof buf, 0), 2);
    ASSERT_EQ(SocketRecv(pair.a.get(), buf, sizeof buf, 0), 2);  // still queued: not a second one
    // The second recv finds a notification already waiting and must not add another, so exactly
    // one message is in the queue before the pump runs.
    EXPECT_EQ(EventLoop::CurrentIfAny()->QueuedCount(), 1u);
    ASSERT_TRUE(PumpUntil([&] { return r.Count(FD_READ) == 2; }));
    PumpFor(20);
    EXPECT_EQ(r.Count(FD_READ), 2u);
    SocketClose(pair.a.Release());
}

// ---- FD_WRITE ----------------------------------------------------------------

TEST(SocketWrite, OnceOnSelectionAndAgainOnlyAfterARefusedSend) {
    DrainLoop();
    socktest::TcpPair pair = socktest::MakeTcpPair();
    ASSERT_GE(pair.server.get(), 0);
    // Small buffers on both ends let the fill loop below reach a refused send quickly. The kernel
    // may round the sizes, so the test counts the bytes it sent and expects no fixed total.
    const int small = 4096;
    setsockopt(pair.server.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(pair.client.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    Recorder r;
    ASSERT_EQ(WSAAsyncSelect(pair.server.get(), r.window, WM_SOCKET_NOTIFY, kStreamEvents), 0);
    ASSERT_TRUE(PumpUntil([&] { return r.Count(FD_WRITE) == 1; }));

    // Sends that succeed bring no FD_WRITE.
    ASSERT_EQ(SocketSend(pair.server.get(), "hello", 5, 0), 5);
    PumpFor(50);
    EXPECT_EQ(r.Count(FD_WRITE), 1u);
    ASSERT_EQ(socktest::ReadCount(pair.client.get(), 5), "hello");

    // Fill the buffers while the peer does not read, until a send is refused.
    const std::string block(1024, 'z');
    size_t sent = 0;
    for (;;) {
        const int n =
            SocketSend(pair.server.get(), block.data(), static_cast<int>(block.size()), 0);
        // A refused send reports SOCKET_ERROR with WSAEWOULDBLOCK, and this refusal is what arms
        // the next FD_WRITE. A send that takes only part of the block is still a success and
        // counts by the bytes it took.
        if (n == SOCKET_ERROR) {
            ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
            break;
        }
        sent += static_cast<size_t>(n);
        // Stops the test at 64 MiB if the socket never refuses, for example because it was
        // blocking or buffered without bound.
        ASSERT_LT(sent, 64u << 20) << "the send buffer never filled";
    }
    PumpFor(20);
    EXPECT_EQ(r.Count(FD_WRITE), 1u);  // no space has freed yet
    // Reading exactly what was sent frees the peer's receive buffer and lets the send buffer
    // drain; only then is there room to report.
    ASSERT_EQ(socktest::ReadCount(pair.client.get(), sent).size(), sent);
    ASSERT_TRUE(PumpUntil([&] { return r.Count(FD_WRITE) == 2; }));
    PumpFor(20);
    EXPECT_EQ(r.Count(FD_WRITE), 2u);
    SocketClose(pair.server.Release());
}

// The gather send has to arm FD_WRITE on refusal just as the plain send does. Each call offers
// 3000 + 5000 = 8000 bytes, and a partial send counts by the bytes taken, so the peer can later
// read back the exact total.
TEST(SocketWrite, GatherSendRefusalAlsoRearms) {
    DrainLoop();
    socktest::StreamPair pair = socktest::MakeStreamPair();
    Recorder r;
    ASSERT_EQ(WSAAsyncSelect(pair.a.get(), r.window, WM_SOCKET_NOTIFY, FD_WRITE), 0);
    ASSERT_TRUE(PumpUntil([&] { return r.Count(FD_WRITE) == 1; }));
    std::string head(3000, 'h'), tail(5000, 't');
    SendRange iov[2] = {{head.data(), head.size()}, {tail.data(), tail.size()}};
    size_t sent = 0;
    for (;;) {
        const int n = SocketSendv(pair.a.get(), iov, 2);
        if (n == SOCKET_ERROR) break;
        sent += static_cast<size_t>(n);
    }
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    ASSERT_EQ(socktest::ReadCount(pair.b.get(), sent).size(), sent);
    EXPECT_TRUE(PumpUntil([&] { return r.Count(FD_WRITE) == 2; }));
    SocketClose(pair.a.Release());
}

// ---- FD_CLOSE ----------------------------------------------------------------

struct CloseCase {
    // Also the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores, as GoogleTest requires.
    const char* name;
    bool tcp;
    size_t bytes;    // sent by the peer before it goes away
    int readSize;    // bytes asked for per FD_READ
    bool reset;      // the peer resets instead of closing
    uint32_t error;  // expected in FD_CLOSE
};

// GoogleTest finds this by argument lookup and prints the case by name instead of dumping the
// bytes of the struct.
void PrintTo(const CloseCase& c, std::ostream* os) {
    *os << c.name;
}

class SocketCloseTest : public ::testing::TestWithParam<CloseCase> {};

// Each case checks the same promise: FD_CLOSE comes only once the reader has taken everything the
// peer sent. A close reported as soon as the hangup is seen would lose the tail, above all when
// the reads are small compared with the data.
TEST_P(SocketCloseTest, ComesOnceAfterEveryByteWasDelivered) {
    const CloseCase& c = GetParam();
    DrainLoop();
    Fd mine, peer;
    if (c.tcp) {
        socktest::TcpPair p = socktest::MakeTcpPair();
        mine = std::move(p.server);
        peer = std::move(p.client);
    } else {
        socktest::StreamPair p = socktest::MakeStreamPair();
        mine = std::move(p.a);
        peer = std::move(p.b);
    }
    ASSERT_GE(mine.get(), 0);
    std::string sent;
    for (size_t i = 0; i < c.bytes; ++i) sent.push_back(static_cast<char>('a' + i % 26));
    std::thread writer;
    if (c.reset) {
        // A reset discards what the peer has not sent yet, so all of it lands first.
        ASSERT_TRUE(socktest::WriteAll(peer.get(), sent));
        // No events are selected yet, so pumping serves only as a bounded wait. FIONREAD tells how
        // many bytes lie unread on this end, and the reset must wait until that equals the full
        // amount.
        ASSERT_TRUE(PumpUntil([&] {
            int unread = 0;
            return ioctl(mine.get(), FIONREAD, &unread) == 0 &&
                   static_cast<size_t>(unread) == c.bytes;
        }));
        socktest::CloseWithReset(peer);
    } else {
        // The peer sends everything and closes at once, whatever the reader has taken.
        writer = std::thread([&] {
            EXPECT_TRUE(socktest::WriteAll(peer.get(), sent));
            peer.Reset();
        });
    }

    Recorder r;
    std::string received;
    // The start value cannot equal a real count. With 0 it would match the cases that send no data
    // even if the close handler had never run.
    size_t receivedAtClose = SIZE_MAX;
    std::vector<char> buf(static_cast<size_t>(c.readSize));
    r.onMessage = [&](const Message& m) {
        if (IsEvent(m, FD_READ)) {
            const int n = SocketRecv(mine.get(), buf.data(), c.readSize, 0);
            if (n > 0) received.append(buf.data(), static_cast<size_t>(n));
        } else if (IsEvent(m, FD_CLOSE)) {
            receivedAtClose = received.size();
        }
    };
    ASSERT_EQ(WSAAsyncSelect(mine.get(), r.window, WM_SOCKET_NOTIFY, kStreamEvents), 0);
    const bool closed = PumpUntil([&] { return r.Count(FD_CLOSE) == 1; });
    // The join stands before the assertion because a failed ASSERT leaves the function, and
    // destroying a thread that is still joinable terminates the process.
    if (writer.joinable()) writer.join();
    ASSERT_TRUE(closed);
    EXPECT_EQ(receivedAtClose, c.bytes);
    EXPECT_EQ(received, sent);
    for (const Message& m : r.got) {
        if (IsEvent(m, FD_CLOSE)) {
            EXPECT_EQ(WSAGETSELECTERROR(m.lParam), c.error);
        }
    }
    PumpFor(30);
    EXPECT_EQ(r.Count(FD_CLOSE), 1u);
    SocketClose(mine.Release());
}

// The sizes decide how the data runs out. In UnixExactMultiple 4096 bytes split into four full
// reads of 1024, so no short read need hint that the data has ended. In UnixSmallReads 5000 bytes
// make 714 full reads of 7, which is 4998, and 2 bytes remain. The reset cases expect their error
// in FD_CLOSE, with the 2000 bytes still delivered first.
INSTANTIATE_TEST_SUITE_P(
    Cases, SocketCloseTest,
    ::testing::Values(CloseCase{"UnixNoData", false, 0, 16384, false, 0},
                      CloseCase{"UnixSmallReads", false, 5000, 7, false, 0},
                      CloseCase{"UnixExactMultiple", false, 4096, 1024, false, 0},
                      CloseCase{"TcpLargeData", true, 300000, 16384, false, 0},
                      CloseCase{"TcpSmallReads", true, 3000, 100, false, 0},
                      CloseCase{"TcpResetNoData", true, 0, 16384, true, WSAECONNRESET},
                      CloseCase{"TcpResetAfterData", true, 2000, 512, true, WSAECONNRESET}),
    [](const ::testing::TestParamInfo<CloseCase>& test) { return test.param.name; });

// The peer's close must wait behind an FD_READ that nobody answered. 5 + 200 = 205 bytes are
// waiting; the direct recv takes 3 and starts the notifications again. The handler then reads 64,
// 64, 64 and 10, and FD_CLOSE may follow only after that.
TEST(SocketClose, PeerClosingWhileAReadIsUnansweredLosesNothing) {
    DrainLoop();
    socktest::StreamPair pair = socktest::MakeStreamPair();
    Recorder r;
    std::string received;
    bool holdBack = true;
    r.onMessage = [&](const Message& m) {
        if (!IsEvent(m, FD_READ) || holdBack) return;
        char buf[64];
        const int n = SocketRecv(pair.a.get(), buf, sizeof buf, 0);
        if (n > 0) received.append(buf, static_cast<size_t>(n));
    };
    ASSERT_EQ(WSAAsyncSelect(pair.a.get(), r.window, WM_SOCKET_NOTIFY, kStreamEvents), 0);
    ASSERT_TRUE(socktest::WriteAll(pair.b.get(), "first"));
    ASSERT_TRUE(PumpUntil([&] { return r.Count(FD_READ) == 1; }));
    // The handler left the data; the peer sends more and closes.
    ASSERT_TRUE(socktest::WriteAll(pair.b.get(), std::string(200, 'm')));
    pair.b.Reset();
    PumpFor(30);
    EXPECT_EQ(r.Count(FD_CLOSE), 0u);
    holdBack = false;
    char buf[3];
    ASSERT_EQ(SocketRecv(pair.a.get(), buf, sizeof buf, 0), 3);  // answers the FD_READ
    received.append(buf, 3);
    ASSERT_TRUE(PumpUntil([&] { return r.Count(FD_CLOSE) == 1; }));
    EXPECT_EQ(received, "first" + std::string(200, 'm'));
    SocketClose(pair.a.Release());
}

// ---- FD_ACCEPT and FD_CONNECT ------------------------------------------------------

SOCKET ListenOnLoopback(uint16_t* port) {
    // Returns a listening socket that the caller must close with SocketClose. Failures are
    // recorded with EXPECT, because ASSERT cannot be used in a function that returns a value.
    const SOCKET s = SocketCreate(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(SocketSetReuseAddress(s), 0);
    sockaddr_in addr = socktest::LoopbackAddress(0);
    EXPECT_EQ(SocketBind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(SocketListen(s, 16), 0);
    // The socket was bound to port 0, which lets the kernel pick a free port; getsockname then
    // reads the choice back into the same address for the clients.
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return s;
}

// Three clients may connect before the first pump, and the handler accepts just one per
// notification. Each accept must therefore bring FD_ACCEPT back while connections are waiting, or
// the second and third client would never be taken.
TEST(SocketAccept, DeliveredWhileConnectionsWait) {
    DrainLoop();
    uint16_t port = 0;
    const SOCKET listener = ListenOnLoopback(&port);
    Recorder r;
    std::vector<SOCKET> accepted;
    r.onMessage = [&](const Message& m) {
        if (!IsEvent(m, FD_ACCEPT)) return;
        const SOCKET c = SocketAccept(listener, nullptr, nullptr);  // one per notification
        if (c != INVALID_SOCKET) accepted.push_back(c);
    };
    ASSERT_EQ(WSAAsyncSelect(listener, r.window, WM_SOCKET_NOTIFY,
                             FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE),
              0);
    std::vector<Fd> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(socktest::ConnectLoopback(port));
    ASSERT_TRUE(PumpUntil([&] { return accepted.size() == 3; }));
    PumpFor(30);
    EXPECT_EQ(accepted.size(), 3u);
    // The listener was also selected for stream events, but a listening socket has no data, no
    // send space and no peer, so none of those may be reported.
    EXPECT_EQ(r.Count(FD_WRITE) + r.Count(FD_READ) + r.Count(FD_CLOSE), 0u);
    for (SOCKET c : accepted) {
        // The accept call was given no flags, so both properties must come from SocketAccept
        // itself: a blocking socket could stall the whole loop, and an inherited one would stay
        // open in a child process.
        EXPECT_NE(fcntl(c, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(fcntl(c, F_GETFD) & FD_CLOEXEC, 0);
        SocketClose(c);
    }
    SocketClose(listener);
}

TEST(SocketAccept, RetriedAfterRunningOutOfDescriptors) {
    DrainLoop();
    uint16_t port = 0;
    const SOCKET listener = ListenOnLoopback(&port);
    Fd client = socktest::ConnectLoopback(port);
    ASSERT_GE(client.get(), 0);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The lowest free descriptor becomes the limit, so the next accept fails with EMFILE.
    const int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);

    Recorder r;
    std::vector<int> errors;
    SOCKET accepted = INVALID_SOCKET;
    rlimit low = saved;
    // The limit is one above the highest number allowed. If the lowest free descriptor is 12, a
    // limit of 12 permits only 0 to 11, and those are all taken.
    low.rlim_cur = static_cast<rlim_t>(lowestFree);
    // Only the first accept runs short of descriptors (and only the accept: the
    // sanitizers need descriptors of their own).
    r.onMessage = [&](const Message& m) {
        if (!IsEvent(m, FD_ACCEPT)) return;
        const bool starve = errors.empty();
        if (starve) setrlimit(RLIMIT_NOFILE, &low);
        const SOCKET c = SocketAccept(listener, nullptr, nullptr);
        // The error is read at once, before the limit is restored, so that no later call can
        // replace it.
        const int error = WSAGetLastError();
        if (starve) setrlimit(RLIMIT_NOFILE, &saved);
        if (c == INVALID_SOCKET) {
            errors.push_back(error);
        } else {
            accepted = c;
        }
    };
    ASSERT_EQ(WSAAsyncSelect(listener, r.window, WM_SOCKET_NOTIFY, FD_ACCEPT), 0);
    const bool done = PumpUntil([&] { return accepted != INVALID_SOCKET; });
    ASSERT_TRUE(done);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], WSAEMFILE);
    // One notification for the accept that failed and one for the retry. The failed accept left
    // the connection in the backlog, so the loop has to report it again although no new client
    // came.
    EXPECT_EQ(r.Count(FD_ACCEPT), 2u);
    SocketClose(accepted);
    SocketClose(listener);
}

TEST(SocketConnect, CompletesWithFdConnectThenFdWrite) {
    DrainLoop();
    socktest::LoopbackListener open = socktest::ListenLoopback();
    uint16_t closedPort;
    {
        // The inner scope ends the listener before its port is used, which gives a port number on
        // which nobody listens and a connection that is refused.
        socktest::LoopbackListener gone = socktest::ListenLoopback();
        closedPort = gone.port;
    }
    struct Case {
        uint16_t port;
        uint32_t error;
    };
    for (const Case& c : {Case{open.port, 0}, Case{closedPort, WSAECONNREFUSED}}) {
        SCOPED_TRACE(c.port);
        Recorder r;
        const SOCKET s = SocketCreate(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(WSAAsyncSelect(s, r.window, WM_SOCKET_NOTIFY, FD_CONNECT | kStreamEvents), 0);
        PumpFor(10);
        // Linux poll reports a TCP socket that was never connected as hung up and writable. Passed
        // on as it stands, that would become a false FD_CLOSE or FD_WRITE.
        EXPECT_TRUE(r.got.empty());  // an unconnected socket reports nothing
        sockaddr_in addr = socktest::LoopbackAddress(c.port);
        const int result = SocketConnect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // Both results are accepted, since a loopback connect may finish at once or still be in
        // progress. In either case the outcome has to arrive as FD_CONNECT.
        if (result == SOCKET_ERROR) {
            EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
        }
        ASSERT_TRUE(PumpUntil([&] { return r.Count(FD_CONNECT) == 1; }));
        // FD_CONNECT has to be the very first message, ahead of FD_WRITE, so that a handler never
        // sees send space on a connection it does not know about yet.
        EXPECT_TRUE(IsEvent(r.got.front(), FD_CONNECT));
        EXPECT_EQ(WSAGETSELECTERROR(r.got.front().lParam), c.error);
        if (c.error == 0) {
            EXPECT_TRUE(PumpUntil([&] { return r.Count(FD_WRITE) == 1; }));
        }
        SocketClose(s);
    }
}

// ---- timers --------------------------------------------------------------------

TEST(Timers, RepeatUntilKilled) {
    DrainLoop();
    Recorder r;
    EXPECT_NE(SetTimer(r.window, 7, 10), 0u);
    ASSERT_TRUE(PumpUntil([&] { return r.Ticks(7) >= 3; }));
    EXPECT_TRUE(KillTimer(r.window, 7));
    // Counted after the kill, so a tick that comes later would raise the number. The second kill
    // then fails because the id is no longer in use.
    const size_t ticks = r.Ticks(7);
    PumpFor(60);
    EXPECT_EQ(r.Ticks(7), ticks);
    EXPECT_FALSE(KillTimer(r.window, 7));
    EXPECT_EQ(r.got.size(), ticks);  // nothing else arrived
    for (const Message& m : r.got) EXPECT_EQ(m.message, WM_TIMER);
}

TEST(Timers, ZeroPeriodStillTicksAndIdsAreSeparate) {
    DrainLoop();
    Recorder r, other;
    // A period of 0 must still produce ticks. The two huge periods, about 24.8 days and a value
    // above the maximum, must not overflow into a deadline that is already past. Id 1 exists in
    // both windows, so a timer is identified by its window and id together.
    EXPECT_NE(SetTimer(r.window, 1, 0), 0u);
    EXPECT_NE(SetTimer(r.window, 2, 0x7FFFFFFF), 0u);
    EXPECT_NE(SetTimer(other.window, 1, 0xFFFFFFFF), 0u);  // more than the maximum
    ASSERT_TRUE(PumpUntil([&] { return r.Ticks(1) >= 2; }));
    EXPECT_EQ(r.Ticks(2), 0u);
    EXPECT_TRUE(other.got.empty());
    EXPECT_TRUE(KillTimer(r.window, 1));
    EXPECT_TRUE(KillTimer(r.window, 2));
    EXPECT_TRUE(KillTimer(other.window, 1));
}

TEST(Timers, SettingARunningIdReplacesIt) {
    DrainLoop();
    Recorder r;
    ASSERT_NE(SetTimer(r.window, 3, 3600000), 0u);
    ASSERT_NE(SetTimer(r.window, 3, 10), 0u);  // the hour-long one is gone
    ASSERT_TRUE(PumpUntil([&] { return r.Ticks(3) >= 2; }));
    ASSERT_NE(SetTimer(r.window, 3, 3600000), 0u);
    const size_t ticks = r.Ticks(3);
    PumpFor(60);
    EXPECT_EQ(r.Ticks(3), ticks);
    // Three calls with the same id leave one scheduled timer, so replacing reuses or frees the old
    // entry and does not pile up.
    EXPECT_EQ(EventLoop::CurrentIfAny()->ScheduledTimerCount(), 1u);
    KillTimer(r.window, 3);
}

// A tick already queued when the timer is restarted or killed is not delivered.
TEST(Timers, QueuedTickOfAReplacedOrKilledTimerIsDropped) {
    for (const bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "kill" : "restart");
        DrainLoop();
        Recorder r;
        ASSERT_NE(SetTimer(r.window, 9, 10), 0u);
        // Sleeping without pumping lets the 10 ms timer run out while no tick has been collected.
        // The next pump therefore gathers it behind message 5000, whose handler then kills or
        // restarts the timer.
        usleep(30000);
        PostMessage(r.window, 5000, 0, 0);  // queued ahead of the tick that is collected next
        r.onMessage = [&](const Message& m) {
            if (m.message != 5000) return;
            if (kill) {
                KillTimer(r.window, 9);
            } else {
                SetTimer(r.window, 9, 3600000);
            }
        };
        PumpMessages(0);
        // The stale tick must be gone from the queue after the pass, not just held for a later
        // one. In the restart case the new deadline is an hour away, so a tick within the next 30
        // ms could only be the old one.
        EXPECT_EQ(EventLoop::CurrentIfAny()->QueuedCount(), 0u);
        PumpFor(30);
        EXPECT_EQ(r.Ticks(9), 0u);
        KillTimer(r.window, 9);
    }
}

TEST(Timers, ManyWindowsRestartingTheirTimersStayCheap) {
    DrainLoop();
    EventLoop* loop = EventLoop::Current();
    const size_t recordsBefore = loop->TimerRecordCapacity();
    constexpr int kWindows = 10000;
    std::vector<std::unique_ptr<Recorder>> windows;
    for (int i = 0; i < kWindows; ++i) {
        windows.push_back(std::make_unique<Recorder>());
        ASSERT_NE(SetTimer(windows.back()->window, 1, 600000), 0u);
    }
    // Read after the setup, so arming done while the windows were created does not count against
    // the restarts below.
    const uint64_t arms = loop->TimerArmCount();
    // Every command restarts its session's idle timer: deadlines only move later.
    for (int round = 0; round < 5; ++round) {
        for (auto& w : windows) ASSERT_NE(SetTimer(w->window, 1, 600000), 0u);
    }
    // 5 rounds over 10000 windows make 50000 restarts without a system call for each. This works
    // because a timerfd set for an earlier moment than needed is harmless: the loop wakes, finds
    // nothing due and arms it again.
    EXPECT_EQ(loop->TimerArmCount(), arms);  // the timerfd was not touched
    EXPECT_EQ(loop->ScheduledTimerCount(), static_cast<size_t>(kWindows));
    EXPECT_LE(loop->TimerRecordCapacity(), recordsBefore + kWindows);
    // An earlier deadline re-arms it, at most once.
    const int64_t before = MonotonicNanoseconds();
    ASSERT_NE(SetTimer(windows.front()->window, 1, 20), 0u);
    EXPECT_LE(loop->TimerArmCount(), arms + 1);
    // Deadlines are in nanoseconds, so 20 ms is 20 * 1000000. The clock is read again after the
    // call, which makes this an upper bound however long SetTimer took; the reading taken before
    // the call gives the lower bound.
    EXPECT_LE(loop->ArmedDeadline(), MonotonicNanoseconds() + 20 * 1000000);
    EXPECT_GE(loop->ArmedDeadline(), before);
    ASSERT_TRUE(PumpUntil([&] { return windows.front()->Ticks(1) == 1; }));
    windows.clear();
    // Destroying a window must also remove its timers, since no one kills them one by one here.
    EXPECT_EQ(loop->ScheduledTimerCount(), 0u);
}

// ---- destruction -------------------------------------------------------------------

TEST(SocketWindowLifetime, NothingArrivesAfterDestructionEvenIfQueued) {
    DrainLoop();
    socktest::StreamPair pair = socktest::MakeStreamPair();
    auto victim = std::make_unique<Recorder>();
    Recorder killer;
    // Points into the victim and is valid only until the reset in the handler, which is why the
    // log size is read first.
    std::vector<Message>* victimLog = &victim->got;
    size_t seenBeforeDestroy = 0;
    std::unique_ptr<Recorder> successor;
    killer.onMessage = [&](const Message&) {
        seenBeforeDestroy = victimLog->size();
        victim.reset();                            // ASan reports any later use of it
        successor = std::make_unique<Recorder>();  // may take over the victim's window record
    };
    ASSERT_EQ(WSAAsyncSelect(pair.a.get(), victim->window, WM_SOCKET_NOTIFY, kStreamEvents), 0);
    // The peer's data makes the victim due an FD_READ as well as its FD_WRITE. The killer's
    // message has to be dispatched ahead of both, or the victim would get them while it is still
    // alive.
    ASSERT_TRUE(socktest::WriteAll(pair.b.get(), "data"));
    PostMessage(killer.window, 1, 0, 0);
    // Queue the victim's FD_WRITE and FD_READ, a tick and a posted message behind the killer.
    ASSERT_NE(SetTimer(victim->window, 1, 10), 0u);
    usleep(20000);
    PostMessage(victim->window, 2, 0, 0);
    EXPECT_EQ(PumpMessages(0), 1);  // only the killer's message was delivered
    EXPECT_EQ(seenBeforeDestroy, 0u);
    EXPECT_EQ(victim, nullptr);
    ASSERT_NE(successor, nullptr);
    // The successor may have the same window record as the victim. If queued messages were matched
    // by record alone, it would receive the victim's events here, and the peer's later data and
    // close would reach it as well.
    EXPECT_TRUE(successor->got.empty());
    ASSERT_TRUE(socktest::WriteAll(pair.b.get(), "more"));
    pair.b.Reset();
    PumpFor(30);
    EXPECT_TRUE(successor->got.empty());
    EXPECT_EQ(EventLoop::CurrentIfAny()->ScheduledTimerCount(), 0u);
    SocketClose(pair.a.Release());
}

TEST(SocketWindowLifetime, ClosedSocketsNotificationsAreDroppedAndDescriptorReuseIsSafe) {
    DrainLoop();
    Recorder first, second;
    socktest::StreamPair pair = socktest::MakeStreamPair();
    const int fd = pair.a.get();
    ASSERT_EQ(WSAAsyncSelect(fd, first.window, WM_SOCKET_NOTIFY, kStreamEvents), 0);
    ASSERT_TRUE(socktest::WriteAll(pair.b.get(), "x"));
    PostMessage(first.window, 1, 0, 0);
    first.onMessage = [&](const Message& m) {
        // The close happens during dispatch, while this socket's own notifications are still
        // queued behind the message being handled.
        if (m.message == 1) SocketClose(pair.a.Release());
    };
    PumpMessages(0);  // the close drops the queued FD_WRITE and FD_READ
    EXPECT_EQ(first.got.size(), 1u);
    // The same descriptor number, selected for another window.
    socktest::StreamPair again = socktest::MakeStreamPair();
    // POSIX gives out the lowest free number, so the new pair's first end gets the one just
    // closed. The test means nothing without that reuse, hence the ASSERT.
    ASSERT_EQ(again.a.get(), fd);
    ASSERT_EQ(WSAAsyncSelect(again.a.get(), second.window, WM_SOCKET_NOTIFY, kStreamEvents), 0);
    ASSERT_TRUE(PumpUntil([&] { return second.Count(FD_WRITE) == 1; }));
    EXPECT_EQ(first.got.size(), 1u);
    // The byte x was sent to the old socket. An FD_READ here would mean that state kept under the
    // descriptor number had passed to the new socket.
    EXPECT_EQ(second.Count(FD_READ), 0u);
    SocketClose(again.a.Release());
}

TEST(SocketWindowLifetime, InvalidWindowsAndSocketsAreRefused) {
    DrainLoop();
    socktest::StreamPair pair = socktest::MakeStreamPair();
    auto r = std::make_unique<Recorder>();
    // The handle is copied before Destroy, which sets the member to null. Each call below must
    // recognise it as no longer valid.
    const HWND stale = r->window;
    r->Destroy();
    EXPECT_EQ(WSAAsyncSelect(pair.a.get(), stale, WM_SOCKET_NOTIFY, FD_READ), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    EXPECT_EQ(WSAAsyncSelect(pair.a.get(), nullptr, WM_SOCKET_NOTIFY, FD_READ), SOCKET_ERROR);
    EXPECT_EQ(SetTimer(stale, 1, 10), 0u);
    EXPECT_FALSE(KillTimer(stale, 1));
    EXPECT_FALSE(PostMessage(stale, 1, 0, 0));
    Recorder live;
    EXPECT_EQ(WSAAsyncSelect(-1, live.window, WM_SOCKET_NOTIFY, FD_READ), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    // A duplicate of standard input is an open descriptor but not expected to be a socket, unlike
    // -1, which is no descriptor at all. Both must give the same error.
    const int notSocket = dup(0);
    EXPECT_EQ(WSAAsyncSelect(notSocket, live.window, WM_SOCKET_NOTIFY, FD_READ), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    close(notSocket);
    // A window of another thread cannot be used here.
    HWND foreign = nullptr;
    std::thread([&] {
        Recorder there;
        foreign = there.window;
        EXPECT_EQ(SetTimer(there.window, 1, 10), 1u);
        // The inner thread is joined while the owning thread still holds the window, so the
        // refusal is due to the wrong thread and not to a destroyed window. The timer is then
        // killed on the owning thread, where the handle is valid.
        std::thread([&] { EXPECT_EQ(SetTimer(foreign, 2, 10), 0u); }).join();
        EXPECT_TRUE(KillTimer(there.window, 1));
    }).join();
}

TEST(SocketWindowLifetime, SelectingEventsZeroCancels) {
    DrainLoop();
    socktest::StreamPair pair = socktest::MakeStreamPair();
    Recorder r;
    ASSERT_EQ(WSAAsyncSelect(pair.a.get(), r.window, WM_SOCKET_NOTIFY, kStreamEvents), 0);
    // The first selection already made an FD_WRITE due, since a fresh socket has send space.
    // Selecting 0 must drop that one too, not just prevent later events.
    ASSERT_EQ(WSAAsyncSelect(pair.a.get(), r.window, WM_SOCKET_NOTIFY, 0), 0);
    ASSERT_TRUE(socktest::WriteAll(pair.b.get(), "ignored"));
    PumpFor(30);
    EXPECT_TRUE(r.got.empty());
    // Selecting again reports the present state.
    ASSERT_EQ(WSAAsyncSelect(pair.a.get(), r.window, WM_SOCKET_NOTIFY, FD_READ), 0);
    EXPECT_TRUE(PumpUntil([&] { return r.Count(FD_READ) == 1; }));
    SocketClose(pair.a.Release());
}

// ---- quitting and the loop descriptor ------------------------------------------------

TEST(MessageLoop, PostQuitMessageEndsRunMessageLoopWithItsCode) {
    DrainLoop();
    Recorder r;
    r.onMessage = [&](const Message& m) {
        // The handler only records the request; the loop returns after the handler has come back,
        // and hands the code to its caller.
        if (m.message == WM_TIMER) PostQuitMessage(42);
    };
    SetTimer(r.window, 1, 10);
    EXPECT_EQ(RunMessageLoop(), 42);
    KillTimer(r.window, 1);
    // The request was consumed.
    EXPECT_EQ(PumpMessages(0), 0);
    // A pump reports a quit request as -1 and not as a count, and does so once: the next pump
    // returns 0. The code itself is not visible this way.
    PostQuitMessage(3);
    EXPECT_EQ(PumpMessages(0), -1);
    EXPECT_EQ(PumpMessages(0), 0);
}

void QuitFromSignal(int) {
    // Runs inside a signal handler, so PostQuitMessage may use only what is async-signal-safe
    // there, which rules out taking locks or allocating memory.
    PostQuitMessage(7);
}

TEST(MessageLoop, PostQuitMessageWorksFromASignalHandler) {
    DrainLoop();
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = QuitFromSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    Recorder r;
    r.onMessage = [&](const Message& m) {
        // raise returns only after the handler has run on this thread, so the quit request lands
        // in the middle of a dispatch, where the loop's own state is in use.
        if (m.message == WM_TIMER) raise(SIGUSR1);
    };
    SetTimer(r.window, 1, 10);
    EXPECT_EQ(RunMessageLoop(), 7);
    KillTimer(r.window, 1);
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST(MessageLoop, DescriptorIsReadableWhileThereIsWork) {
    DrainLoop();
    // The descriptor lets another event loop wait for this one: poll it, then pump. That works
    // only if it is readable exactly while there is work, since a missed wakeup would stall the
    // messages and a false one would make the outer loop spin.
    const int fd = GetMessageLoopDescriptor();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fd, GetMessageLoopDescriptor());
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_FALSE(Readable(fd));

    Recorder r;
    PostMessage(r.window, 1, 0, 0);
    // A posted message involves no socket or timer, so posting has to make the descriptor readable
    // by itself.
    EXPECT_TRUE(Readable(fd));
    EXPECT_EQ(PumpMessages(0), 1);
    EXPECT_FALSE(Readable(fd));

    socktest::StreamPair pair = socktest::MakeStreamPair();
    r.onMessage = [&](const Message& m) {
        char buf[64];
        if (IsEvent(m, FD_READ)) SocketRecv(pair.a.get(), buf, sizeof buf, 0);
    };
    ASSERT_EQ(WSAAsyncSelect(pair.a.get(), r.window, WM_SOCKET_NOTIFY, FD_READ), 0);
    ASSERT_TRUE(socktest::WriteAll(pair.b.get(), "wake"));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    // The handler asks for 64 bytes and gets 4. The short read shows that the socket is empty, so
    // no further FD_READ is queued and the descriptor goes quiet.
    EXPECT_EQ(PumpMessages(0), 1);
    EXPECT_FALSE(Readable(fd));

    SetTimer(r.window, 4, 10);
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    // The timer ran out but is killed before a pump collected the tick. The drain that follows
    // must clear the expiry, or the descriptor would stay readable with nothing to deliver.
    KillTimer(r.window, 4);

    DrainLoop();
    EXPECT_FALSE(Readable(fd));
    PostQuitMessage(0);
    EXPECT_TRUE(Readable(fd));
    EXPECT_EQ(PumpMessages(0), -1);
    EXPECT_FALSE(Readable(fd));
    SocketClose(pair.a.Release());
}

TEST(MessageLoop, PumpWaitsForWorkAndReturnsWhenNoneCame) {
    DrainLoop();
    EXPECT_EQ(PumpMessages(20), 0);
    Recorder r;
    SetTimer(r.window, 1, 10);
    // The bound is only the longest wait. If the pump slept through it, the 10 ms timer would have
    // ticked many times over 10 seconds.
    EXPECT_EQ(PumpMessages(10000), 1);  // returns with the first tick, long before the bound
    KillTimer(r.window, 1);
}

TEST(MessageLoop, EachThreadHasItsOwnLoop) {
    DrainLoop();
    Recorder here;
    // The start value -1 differs from any successful count, so a pump that never ran, or one that
    // reported a quit, cannot pass for the expected 1.
    int thereCount = -1;
    std::thread([&] {
        Recorder there;
        EXPECT_NE(GetMessageLoopDescriptor(), -1);
        PostMessage(there.window, 1, 0, 0);
        thereCount = PumpMessages(0);
    }).join();
    EXPECT_EQ(thereCount, 1);
    EXPECT_TRUE(here.got.empty());
}

// ---- scale -------------------------------------------------------------------

TEST(MessageLoop, TenThousandSocketsOnOneLoop) {
    DrainLoop();
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    rlimit raised = limit;
    // The soft limit may be raised to the hard limit without privileges. It is read back
    // afterwards because the call can fail, and the number of pairs must follow the limit really
    // in force.
    raised.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &raised);
    getrlimit(RLIMIT_NOFILE, &raised);
    // 64 descriptors are kept for everything else that is open, and each pair takes two. A limit
    // of 1024 gives (1024 - 64) / 2 = 480 pairs; from 10064 upwards the full 5000 are used.
    const size_t pairs = std::min<size_t>(5000, (raised.rlim_cur - 64) / 2);
    std::vector<socktest::StreamPair> sockets;
    Recorder r;
    size_t reads = 0;
    r.onMessage = [&](const Message& m) {
        char buf[64];  // more than arrives: one FD_READ per socket
        if (IsEvent(m, FD_READ) && SocketRecv(static_cast<SOCKET>(m.wParam), buf, 64, 0) == 1)
            ++reads;
    };
    // Both ends of every pair are selected.
    for (size_t i = 0; i < pairs; ++i) {
        sockets.push_back(socktest::MakeStreamPair());
        ASSERT_GE(sockets.back().b.get(), 0);
        ASSERT_EQ(WSAAsyncSelect(sockets.back().a.get(), r.window, WM_SOCKET_NOTIFY, FD_READ), 0);
        ASSERT_EQ(WSAAsyncSelect(sockets.back().b.get(), r.window, WM_SOCKET_NOTIFY, FD_READ), 0);
    }
    for (auto& p : sockets) {
        ASSERT_TRUE(socktest::WriteAll(p.a.get(), "!"));
        ASSERT_TRUE(socktest::WriteAll(p.b.get(), "?"));
    }
    // Each end gets one byte from the other, so 5000 pairs make 10000 reads. The larger bound
    // allows for slow machines and sanitizer builds.
    ASSERT_TRUE(PumpUntil([&] { return reads == 2 * pairs; }, 60000));
    PumpFor(20);
    // Equal counts mean that each FD_READ found its byte: none was lost among the sockets and none
    // was delivered twice.
    EXPECT_EQ(r.Count(FD_READ), 2 * pairs);
    for (auto& p : sockets) {
        SocketClose(p.a.Release());
        SocketClose(p.b.Release());
    }
    sockets.clear();
    setrlimit(RLIMIT_NOFILE, &limit);
}

// ---- socket functions and errors ---------------------------------------------

TEST(SocketErrors, ErrnoMapsToWindowsSocketsNumbers) {
    struct Row {
        int err;
        int wsa;
    };
    // Most rows spell the result as a number, so a wrong constant in the header would be caught
    // too. EBADF maps to the same result as ENOTSOCK, because a closed socket is an invalid socket
    // to the caller. 4095 stands for an errno without a mapping and must give the general failure.
    const Row rows[] = {
        {0, 0},
        {EADDRINUSE, 10048},
        {EADDRNOTAVAIL, 10049},
        {EACCES, 10013},
        {ECONNRESET, 10054},
        {EMFILE, 10024},
        {EAGAIN, 10035},
        {EWOULDBLOCK, 10035},
        {EINTR, 10004},
        {ECONNREFUSED, 10061},
        {ETIMEDOUT, 10060},
        {ENOTSOCK, 10038},
        {EBADF, WSAENOTSOCK},
        {ENOBUFS, 10055},
        {EINVAL, 10022},
        {EHOSTUNREACH, 10065},
        {ENOTCONN, 10057},
        {4095, WSASYSCALLFAILURE},
    };
    for (const Row& row : rows)
        EXPECT_EQ(WsaErrorFromErrno(row.err), row.wsa) << "errno " << row.err;
}

TEST(SocketErrors, FailingCallsLeaveTheirNumberForWSAGetLastError) {
    uint16_t port = 0;
    const SOCKET first = ListenOnLoopback(&port);
    const SOCKET second = SocketCreate(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(SocketSetReuseAddress(second), 0);
    sockaddr_in addr = socktest::LoopbackAddress(port);
    // Address reuse still refuses a port another socket listens on.
    EXPECT_EQ(SocketBind(second, reinterpret_cast<sockaddr*>(&addr), sizeof addr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
    sockaddr_in foreign = addr;
    foreign.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1 is no address of ours
    EXPECT_EQ(SocketBind(second, reinterpret_cast<sockaddr*>(&foreign), sizeof foreign),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRNOTAVAIL);
    char c;
    // The socket was never bound or connected, as both binds failed, so a read has no peer to read
    // from.
    EXPECT_EQ(SocketRecv(second, &c, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
    // Nobody has connected to the listener, and since it does not block, an empty backlog comes
    // back as an error at once.
    EXPECT_EQ(SocketAccept(first, nullptr, nullptr), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    WSASetLastError(0);
    EXPECT_EQ(WSAGetLastError(), 0);
    SocketClose(second);
    SocketClose(first);
    // No descriptor was opened since the first close, so the number is still free and the second
    // close fails. Had it been reused in between, this call would have closed a stranger's
    // descriptor.
    EXPECT_EQ(SocketClose(second), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST(SocketErrors, SendToAClosedPeerFailsWithoutSignal) {
    socktest::StreamPair pair = socktest::MakeStreamPair();
    pair.b.Reset();
    EXPECT_EQ(SocketSend(pair.a.get(), "x", 1, 0), SOCKET_ERROR);  // SIGPIPE would end the test
    // Only a nonzero error is asked for; what matters is that the process is still running to
    // check it.
    EXPECT_NE(WSAGetLastError(), 0);
}

TEST(SocketApi, CreatedSocketsAreNonBlockingAndCloseOnExec) {
    const SOCKET s = SocketCreate(AF_INET6, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) GTEST_SKIP() << "no IPv6";
    EXPECT_NE(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
    SocketClose(s);
    // The UDP protocol does not fit a stream socket, so creation itself fails and there is nothing
    // to close.
    EXPECT_EQ(SocketCreate(AF_INET, SOCK_STREAM, IPPROTO_UDP), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEPROTONOSUPPORT);
}

TEST(SocketApi, StartupAndCleanupBalancePerThread) {
    // Other tests on this thread may have left a count, so the checks are relative to this value.
    const int before = WsaStartupCount();
    WSADATA data{};
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 0), &data), 0);
    // MAKEWORD puts the major version in the low byte, so version 2.0 is 0x0002 and 2.2 is 0x0202.
    // The negotiated version follows the request, while the highest supported one is reported
    // regardless of it.
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 0));
    EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(WsaStartupCount(), before + 2);
    // A version that is too old and a missing result structure are both refused, and neither may
    // raise the count, or the two cleanups below would not restore it.
    EXPECT_EQ(WSAStartup(MAKEWORD(1, 0), &data), WSAVERNOTSUPPORTED);
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 0), nullptr), WSAEFAULT);
    EXPECT_EQ(WsaStartupCount(), before + 2);
    std::thread([] { EXPECT_EQ(WsaStartupCount(), 0); }).join();
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WsaStartupCount(), before);
    // One cleanup too many can be tried only when nothing else on the thread holds a startup;
    // otherwise it would succeed and take away that one.
    if (before == 0) {
        EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    }
}

}  // namespace
}  // namespace ovt::platform
