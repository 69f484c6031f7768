// Connection over a socket pair selected with the loop: line assembly,
// the send queue, the owner's callbacks; and the receive buffer's rules.
#include "net/connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/receive_buffer.h"
#include "ovt/message_loop.h"
#include "support/socket_pair_helpers.h"

namespace ovt::net {
namespace {

using platform::FD_CLOSE;
using platform::FD_READ;
using platform::FD_WRITE;
using platform::WM_SOCKET_NOTIFY;

// Tests Connection on one end of a real socket pair, with the test as the peer on the other, and
// ReceiveBuffer by itself. Nothing moves on the connection's side until messages are pumped: a
// notification makes it read or send, and it hands lines, octets and events to RecordingOwner,
// whose records the tests compare. The owner's return value says whether the connection goes on
// with what is already in its buffer. PairedConnection ties owner, connection and peer together,
// and its Feed returns once all that was written has been read.
struct Line {
    std::string text;  // the bytes up to the handed-on length
    int32_t length;
    bool crlf;
    bool operator==(const Line&) const = default;
};

// GoogleTest uses this to print a line that differs. The text is cut at 40 characters because some
// tests compare lines of 32700 bytes; the full size is still shown.
std::ostream& operator<<(std::ostream& os, const Line& l) {
    std::string shown = l.text.size() > 40 ? l.text.substr(0, 40) + "..." : l.text;
    return os << "{\"" << shown << "\" (" << l.text.size() << " bytes), " << l.length
              << (l.crlf ? ", CR LF}" : ", LF}");
}

// Records what the connection tells its owner.
class RecordingOwner final : public ConnectionOwner {
  public:
    std::vector<Line> lines;
    int sendCompleted = 0;
    std::vector<int32_t> closes;
    std::vector<uint32_t> timers;
    // False stops the connection's line loop after this line.
    std::function<bool(const Line&)> goOn = [](const Line&) { return true; };
    // Goes up before a callback and down after it, so outside callbacks it must be back at 0.
    int holds = 0;
    bool heldInEveryCallback = true;

    // Octets handed on, in order, and the number of pieces that completed a count.
    std::string octets;
    int octetRunsEnded = 0;
    // False stops the connection's loop after this piece of octets.
    std::function<bool(std::string_view)> goOnAfterOctets = [](std::string_view) { return true; };

    // A line "#n" asks for n octets after it.
    bool LineReceived(char* line, int32_t length, bool crlf, Connection* connection) override {
        Seen();
        lines.push_back({std::string(line, static_cast<size_t>(length)), length, crlf});
        // The count is set before the callback returns, so the byte right after the line feed is
        // already the first octet. A "#" alone is an ordinary line, and "#0" asks for nothing.
        if (length > 1 && line[0] == '#') connection->TakeOctets(std::stoull(line + 1));
        return goOn(lines.back());
    }
    bool OctetsReceived(const char* data, size_t length, bool last, Connection*) override {
        Seen();
        octets.append(data, length);
        // A run may come in several pieces; only the one that completes the count has last set.
        if (last) ++octetRunsEnded;
        return goOnAfterOctets(std::string_view(data, length));
    }
    void SendCompleted(int32_t, Connection*) override {
        Seen();
        ++sendCompleted;
    }
    void ConnectionClosed(int32_t error, Connection*) override {
        Seen();
        closes.push_back(error);
    }
    void TimerFired(uint32_t id, Connection*) override {
        Seen();
        timers.push_back(id);
    }
    void HoldForCallback() override { ++holds; }
    void ReleaseAfterCallback() override { --holds; }

  private:
    // Called first in the callbacks for lines, octets, sending, closing and timers. Exactly one
    // hold must be in force at that moment, and a single miss keeps the flag false for the rest of
    // the test.
    void Seen() { heldInEveryCallback = heldInEveryCallback && holds == 1; }
};

// A connection on one end of a socket pair, selected for read, write and
// close; the test is the peer on the other end.
struct PairedConnection {
    RecordingOwner owner;  // declared first: it outlives the socket
    std::unique_ptr<Connection> socket;
    socktest::Fd peer;
    // Bytes the peer has written so far, which Feed compares with the connection's upload_count.
    size_t fed = 0;

    // `sendBuffer` > 0 makes the connection's side of the pair small.
    explicit PairedConnection(int sendBuffer = 0, bool select = true) {
        socktest::StreamPair pair = socktest::MakeStreamPair();
        if (sendBuffer > 0) {
            // With a small send buffer the network takes just a part of a large reply, which is
            // what brings the send queue into play.
            setsockopt(pair.a.get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        }
        socket = std::make_unique<Connection>(&owner);
        // The descriptor now belongs to the connection, so the pair must let go of it or it would
        // be closed twice.
        socket->handle = pair.a.Release();
        peer = std::move(pair.b);
        // Peer and connection share one thread. A send that blocked on a full pair would wait for
        // ever, since the connection reads only while messages are pumped.
        fcntl(peer.get(), F_SETFL, fcntl(peer.get(), F_GETFL) | O_NONBLOCK);
        if (select) Select();
    }
    void Select() {
        // A socket that can be written is notified soon after this, so a new connection reports
        // one SendCompleted with nothing queued. Tests that count notifications or completions
        // pump until that one has passed. This is a function of its own because ASSERT cannot be
        // used in a constructor.
        ASSERT_EQ(platform::WSAAsyncSelect(socket->handle, socket->window(), WM_SOCKET_NOTIFY,
                                           FD_READ | FD_WRITE | FD_CLOSE),
                  0);
    }

    // Writes `bytes` from the peer, pumping while the pair is full.
    void Write(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a send to a closed connection into an error, which the assertion
            // below reports, where SIGPIPE would end the whole test program.
            const ssize_t n = send(peer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                bytes.remove_prefix(static_cast<size_t>(n));
                fed += static_cast<size_t>(n);
            } else {
                ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
                PumpMessages(5);
            }
        }
    }
    // Writes, then pumps until the connection has read every byte written.
    void Feed(std::string_view bytes) {
        Write(bytes);
        // Counts bytes read and not lines handed on, so it also works for input that ends in the
        // middle of a line. Two calls of Feed are never merged into one read.
        ASSERT_TRUE(socktest::PumpUntil(
            [&] { return static_cast<size_t>(socket->upload_count()) == fed; }));
    }

    // Reads from the peer at most 1000 bytes at a time, pumping in between,
    // until `count` bytes have come (or a limit that only keeps a broken test
    // from hanging has passed).
    std::string ReadSlowly(size_t count) {
        std::string got;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (got.size() < count && std::chrono::steady_clock::now() < limit) {
            char block[1000];
            const ssize_t n = recv(peer.get(), block, sizeof block, MSG_DONTWAIT);
            if (n > 0) got.append(block, static_cast<size_t>(n));
            // With data at hand the pump does not wait; with none it gives the connection time for
            // the write notification on which it sends more.
            PumpMessages(n > 0 ? 0 : 10);
        }
        return got;
    }
};

// Bytes that differ from their neighbours, so that a cut in the wrong place shows.
std::string Pattern(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

TEST(ConnectionLines, ALineInThreeReadsIsHandedOnOnceAfterItsLineFeed) {
    PairedConnection c;
    c.Feed("HE");
    c.Feed("LO a\r");
    EXPECT_TRUE(c.owner.lines.empty());
    // 2 bytes of "HE" and 5 of "LO a" with its CR. The CR cannot be judged yet, as only the next
    // byte tells whether it belongs to a line end.
    EXPECT_EQ(c.socket->receive_buffer().unconsumed(), 7u) << "the bytes wait in the buffer";
    c.Feed("\n");
    EXPECT_EQ(c.owner.lines, (std::vector<Line>{{"HELO a", 6, true}}));
    EXPECT_EQ(c.socket->receive_buffer().unconsumed(), 0u);
    EXPECT_EQ(c.socket->upload_count(), 8);
    EXPECT_TRUE(c.owner.heldInEveryCallback);
    EXPECT_EQ(c.owner.holds, 0);
}

TEST(ConnectionLines, LinesOfOneReadGoInOrderAndWaitWhenTheOwnerStops) {
    PairedConnection c;
    // Takes the first write notification out of the way, so that the pumps below count the read
    // alone.
    ASSERT_TRUE(socktest::PumpUntil([&] { return c.owner.sendCompleted == 1; }));

    c.Write("NOOP\r\nHELP\r\n");
    EXPECT_EQ(PumpMessages(5000), 1);  // one read notification hands on both
    EXPECT_EQ(c.owner.lines, (std::vector<Line>{{"NOOP", 4, true}, {"HELP", 4, true}}));

    c.owner.lines.clear();
    c.owner.goOn = [](const Line& l) { return l.text != "QUIT"; };
    c.Write("QUIT\r\nRSET\r\n");
    EXPECT_EQ(PumpMessages(5000), 1);
    EXPECT_EQ(c.owner.lines, (std::vector<Line>{{"QUIT", 4, true}}));
    EXPECT_EQ(c.socket->receive_buffer().unconsumed(), 6u) << "RSET waits for the next read";
    c.owner.goOn = [](const Line&) { return true; };
    // The waiting RSET is handed on before the new line. X ends in a bare LF, so its crlf is
    // false.
    c.Feed("X\n");
    EXPECT_EQ(c.owner.lines,
              (std::vector<Line>{{"QUIT", 4, true}, {"RSET", 4, true}, {"X", 1, false}}));
    EXPECT_EQ(c.owner.holds, 0);
}

TEST(ConnectionLines, LineEndsCutsAndNuls) {
    const std::string p = Pattern(40000);
    auto P = [&](size_t n) { return p.substr(0, n); };
    // A line keeps at most 32700 bytes and the rest up to its line feed is dropped. crlf still
    // tells how the whole line ended: 32701 bytes and CR LF give the cut text with true, though
    // the CR lay beyond the cut. A CR that is not right before the LF does not count.
    const Line cut{P(32700), 32700, false};
    const Line cutCrLf{P(32700), 32700, true};
    struct Case {
        const char* what;
        std::vector<std::string> reads;  // each is read whole before the next is written
        std::vector<Line> lines;
    };
    // The lengths 32700 to 32703 move the CR and the LF across the limit one byte at a time. The
    // NUL case gives its size of 5, as the literal would otherwise end at the NUL; the line then
    // has length 1, the bytes before the NUL.
    const Case cases[] = {
        {"CR CR LF keeps the first CR", {"A\r\r\n"}, {{"A\r", 2, true}}},
        {"a bare LF ends a line", {"A\n"}, {{"A", 1, false}}},
        {"CR LF alone is the empty line", {"\r\n"}, {{"", 0, true}}},
        {"two bare LFs", {"\n\n"}, {{"", 0, false}, {"", 0, false}}},
        {"a CR elsewhere stays", {"\rA\r\n"}, {{"\rA", 2, true}}},
        {"CR and LF in separate reads", {"A\r", "\n"}, {{"A", 1, true}}},
        {"a NUL shortens the length", {std::string("A\0B\r\n", 5)}, {{"A", 1, true}}},
        {"40000 bytes, then the next line", {P(40000) + "\nNEXT\r\n"}, {cut, {"NEXT", 4, true}}},
        {"40000 bytes and CR LF in later reads",
         {P(20000), P(40000).substr(20000), "\r", "\n"},
         {cutCrLf}},
        {"32700 bytes and CR LF", {P(32700) + "\r\n"}, {cutCrLf}},
        {"32701 bytes and CR LF", {P(32701) + "\r\n"}, {cutCrLf}},
        {"32702 bytes and CR LF", {P(32702) + "\r\n"}, {cutCrLf}},
        {"32701 bytes and LF", {P(32701) + "\n"}, {cut}},
        {"32702 bytes and LF", {P(32702) + "\n"}, {cut}},
        {"32702 bytes, then CR, then LF", {P(32702), "\r", "\n"}, {cutCrLf}},
        {"a CR in the dropped part is no line end", {P(32701) + "\rxyz\n"}, {cut}},
        {"a CR last of the dropped part", {P(32703) + "\r\n"}, {cutCrLf}},
    };
    // Large reads take a long line whole, so that it is cut where it lies.
    for (const bool large : {false, true}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.what) + (large ? " (large reads)" : ""));
            PairedConnection c;
            // Set before the first byte is fed, so that the whole line is read in this mode.
            c.socket->set_large_reads(large);
            for (const std::string& bytes : k.reads) c.Feed(bytes);
            EXPECT_EQ(c.owner.lines, k.lines);
            // Dropped bytes must be consumed as well, or they would stand in front of the next
            // line.
            EXPECT_EQ(c.socket->receive_buffer().unconsumed(), 0u);
        }
    }
}

TEST(ConnectionLines, AReadInsideALinesHandlingKeepsTheOrderOfLines) {
    // The owner pumps while it handles the first line, and more arrives then.
    PairedConnection c;
    bool nested = false;
    c.owner.goOn = [&](const Line& l) {
        if (l.text == "A" && !nested) {
            nested = true;
            // Feed pumps here, inside the handling of A, until its bytes are read too. B and C
            // already wait in the buffer, so D must not overtake them, and E is still without a
            // line end until the last Feed. The flag is set first so that this happens once.
            c.Feed("D\r\nE");
        }
        return true;
    };
    c.Feed("A\r\nB\r\nC\r\n");
    c.Feed("\r\n");
    EXPECT_TRUE(nested);
    EXPECT_EQ(c.owner.lines,
              (std::vector<Line>{
                  {"A", 1, true}, {"B", 1, true}, {"C", 1, true}, {"D", 1, true}, {"E", 1, true}}));
    EXPECT_EQ(c.socket->receive_buffer().unconsumed(), 0u);
}

TEST(ConnectionLines, ARunWithoutLineFeedLeavesTheBufferSmall) {
    PairedConnection c;
    c.Feed(std::string(10 << 20, 'x'));
    EXPECT_TRUE(c.owner.lines.empty());
    // 10 MiB have come in without a line feed. As nothing past the limit is kept for the line, the
    // buffer need not grow with what the peer sends.
    EXPECT_LT(c.socket->receive_buffer().capacity(), 128u * 1024);
    // The CR LF ends the long line, cut to 32700 bytes, and NOOP shows that dropping stops there.
    // The two ends and the command are the 8 bytes added to the count below.
    c.Feed("\r\nNOOP\r\n");
    EXPECT_EQ(c.owner.lines,
              (std::vector<Line>{{std::string(32700, 'x'), 32700, true}, {"NOOP", 4, true}}));
    EXPECT_LT(c.socket->receive_buffer().capacity(), 128u * 1024);
    EXPECT_EQ(c.socket->upload_count(), (10 << 20) + 8);
}

// Octets asked for after a line come exactly as sent, however the reads
// break them and wherever the owner stops or holds the input.
TEST(ConnectionOctets, ComeExactlyAsSentBetweenLines) {
    const std::string p = Pattern(300000);
    // Ten octets that line assembly would act on: line ends, a lone dot, a NUL, and a CR at the
    // very end, right before the next line. The size is given because of the NUL.
    const std::string binary = std::string("a\r\n.\r\n\0\nb\r", 10);
    struct Case {
        const char* what;
        std::vector<std::string> reads;
        std::string octets;
        std::vector<std::string> lines;  // those after "#n"
        bool stopAfterCount = false;     // the owner stops after the "#n" line
        bool holdAfterCount = false;     // the owner holds the input after it
        bool stopAfterRun = false;       // the owner stops after the first run of octets
    };
    const Case cases[] = {
        {"in the read of their line", {"#10\r\n" + binary + "NEXT\r\n"}, binary, {"NEXT"}},
        {"over several reads",
         {"#10\r\na\r\n.", std::string("\r\n\0", 3), "\nb\rNEXT\r\n"},
         binary,
         {"NEXT"}},
        {"a line split around the count",
         {"#1", "0\r\n" + binary + "NE", "XT\r\n"},
         binary,
         {"NEXT"}},
        {"a long run without a line feed", {"#300000\r\n" + p + "NEXT\r\n"}, p, {"NEXT"}},
        {"waiting in the buffer while the owner stops",
         {"#300000\r\n" + p.substr(0, 100000), p.substr(100000) + "NEXT\r\n"},
         p,
         {"NEXT"},
         true},
        {"waiting while the input is held",
         {"#40000\r\n" + p.substr(0, 40000) + "#0\r\nNEXT\r\n"},
         p.substr(0, 40000),
         {"#0", "NEXT"},
         false,
         true},
        {"a second run waiting in the buffer while the owner stops after the first",
         {"#40000\r\n" + p.substr(0, 40000) + "#50000\r\n" + p.substr(40000, 50000) + "NEXT\r\n"},
         p.substr(0, 90000),
         {"#50000", "NEXT", "MORE"},
         false,
         false,
         true},
        {"none", {"#0\r\nNEXT\r\n"}, "", {"NEXT"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        PairedConnection c;
        bool stopped = false;
        // Stops or holds at the first count line only. Later lines go through, "#0" and "#50000"
        // among them, so that what was left waiting can be finished.
        c.owner.goOn = [&](const Line& l) {
            if (l.text[0] != '#' || stopped) return true;
            stopped = true;
            if (k.holdAfterCount) c.socket->HoldInput();
            return !k.stopAfterCount;
        };
        int runs = 0;
        // Refuses exactly once, for the piece that ends the first run: octetRunsEnded is then 1
        // and runs still 0. Pieces of the second run also see 1 until it ends, but runs has moved
        // on by then and they pass.
        c.owner.goOnAfterOctets = [&](std::string_view) {
            return !k.stopAfterRun || c.owner.octetRunsEnded != 1 || runs++ > 0;
        };
        for (const std::string& bytes : k.reads) {
            // Feed would wait until all bytes are read, which held input does not promise. Here
            // the bytes are only written, and the pump runs until the count line has been handled.
            if (k.holdAfterCount) {
                c.Write(bytes);
                ASSERT_TRUE(socktest::PumpUntil([&] { return stopped; }));
            } else {
                c.Feed(bytes);
            }
        }
        if (k.holdAfterCount) {
            // Gives octets that slipped past the hold a chance to show before the check.
            PumpMessages(20);
            EXPECT_EQ(c.owner.octets, "") << "nothing is handed on while the input is held";
            c.socket->ResumeInput();
        }
        // What a stop left waits for the next read.
        if (k.stopAfterRun) c.Feed("MORE\r\n");
        // The owner also has the first "#n" line, which k.lines leaves out, so the test is done at
        // one line more than listed.
        ASSERT_TRUE(socktest::PumpUntil([&] { return c.owner.lines.size() > k.lines.size(); }));
        // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not up to 300000
        // octets.
        EXPECT_TRUE(c.owner.octets == k.octets)
            << c.owner.octets.size() << " octets of " << k.octets.size();
        // A count of 0 ends no run, as no octets are handed on for it. The case that stops after a
        // run has two, of 40000 and 50000 octets.
        EXPECT_EQ(c.owner.octetRunsEnded, k.octets.empty() ? 0 : k.stopAfterRun ? 2 : 1);
        std::vector<std::string> after;
        for (size_t i = 1; i < c.owner.lines.size(); ++i) after.push_back(c.owner.lines[i].text);
        EXPECT_EQ(after, k.lines);
        EXPECT_EQ(c.socket->octets_left(), 0u);
        EXPECT_TRUE(c.owner.heldInEveryCallback);
    }
}

TEST(ConnectionLines, ThePeersCloseReachesTheOwnerWithoutTheUnfinishedLine) {
    PairedConnection c;
    c.Feed("partial");
    c.peer.Reset();
    ASSERT_TRUE(socktest::PumpUntil([&] { return !c.owner.closes.empty(); }));
    // Goes on pumping so that a second report of the same close would be seen.
    socktest::PumpFor(20);
    EXPECT_EQ(c.owner.closes, (std::vector<int32_t>{0}));
    EXPECT_TRUE(c.owner.lines.empty());

    // The peer's close does not end the connection object: its timers still start, fire and stop,
    // with 7 as the id.
    ASSERT_NE(c.socket->StartTimer(10, 7), 0u);
    ASSERT_TRUE(socktest::PumpUntil([&] { return !c.owner.timers.empty(); }));
    EXPECT_TRUE(c.socket->StopTimer(7));
    EXPECT_EQ(c.owner.timers.front(), 7u);
    EXPECT_TRUE(c.owner.heldInEveryCallback);
    EXPECT_EQ(c.owner.holds, 0);
}

TEST(ConnectionSending, TextQueuedBeforeTheFirstWriteNotificationLeavesWithIt) {
    PairedConnection c(0, /*select=*/false);
    c.socket->QueueText("220 hello\r\n");
    // Empty and null texts are both allowed and add nothing to the stream, as the 22 bytes below
    // show: 11 for the greeting, 1 for "!" and 10 for the last reply.
    c.socket->QueueText("");
    c.socket->QueueText(nullptr);
    c.socket->QueueText("!");
    c.socket->SendText("250 more\r\n");
    char probe;
    // -1 means that the open connection has no data; a closed one would give 0.
    EXPECT_EQ(recv(c.peer.get(), &probe, 1, MSG_DONTWAIT), -1) << "nothing left before it";
    EXPECT_EQ(c.socket->download_count(), 0);

    c.Select();
    ASSERT_TRUE(socktest::PumpUntil([&] { return c.owner.sendCompleted == 1; }));
    EXPECT_EQ(c.ReadSlowly(22), "220 hello\r\n!250 more\r\n");
    EXPECT_EQ(c.socket->download_count(), 22);
    EXPECT_TRUE(c.socket->can_send());
    EXPECT_EQ(c.socket->unsent_allocated(), 0u) << "a connection that waits keeps no entries";
}

TEST(ConnectionSending, APartlyTakenReplyLeavesWholeBeforeLaterOnes) {
    PairedConnection c(4096);
    ASSERT_TRUE(socktest::PumpUntil([&] { return c.owner.sendCompleted == 1; }))
        << "a write notification with nothing queued completes at once";
    std::string sent;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const std::string big = Pattern(1 << 20) + "\r\n";
        // 1 MiB goes far beyond the small send buffer, so the remainder has to wait for write
        // notifications and the two short replies must queue behind it.
        c.socket->SendText(big.c_str());
        EXPECT_FALSE(c.socket->can_send()) << "the network took only part of it";
        c.socket->SendText("250 second\r\n");
        c.socket->SendText("250 third\r\n");
        // Still the count from before this round: nothing completes while part of a reply is held.
        // Once the queue is empty, one completion stands for all three texts, which makes 3 after
        // two rounds.
        EXPECT_EQ(c.owner.sendCompleted, round);
        const std::string expected = big + "250 second\r\n250 third\r\n";
        sent += expected;
        EXPECT_EQ(c.ReadSlowly(expected.size()), expected);
        ASSERT_TRUE(socktest::PumpUntil([&] { return c.owner.sendCompleted == round + 1; }));
        // download_count runs over the life of the connection, so it is compared with the sum of
        // both rounds.
        EXPECT_EQ(c.socket->download_count(), static_cast<int32_t>(sent.size()));
        EXPECT_EQ(c.socket->unsent_allocated(), 0u) << "what was held is given back";
    }
    socktest::PumpFor(20);
    EXPECT_EQ(c.owner.sendCompleted, 3);
    EXPECT_EQ(c.owner.holds, 0);
}

TEST(ConnectionSending, DestructionDropsWhatIsStillQueued) {
    PairedConnection c(0, /*select=*/false);
    c.socket->QueueText("never sent\r\n");
    // Destroys the connection while the peer stays open to look: the destructor closes the socket
    // and does not try to send the queue first.
    c.socket.reset();
    EXPECT_EQ(socktest::ReadCount(c.peer.get(), 1), "") << "end of stream and no byte";
}

// The receive buffer on its own: one byte always stays free behind the data;
// when room runs out, more than half consumed moves the data to the front,
// otherwise new storage takes what is held, the incoming amount and 32768.
TEST(ReceiveBuffer, CompactsOrGrowsWhenRoomRunsOut) {
    struct Case {
        const char* what;
        uint32_t fill, consume, add, capacity;
    };
    // Half is measured on the capacity of 4096, not on the filled part. With 2049 of 3000
    // consumed, the 951 left move to the front and 2000 more fit; with 2048 they do not move, and
    // the new size is 952 + 2000 + 32768 = 35720. An emptied buffer starts over however little was
    // consumed: behind the old 1000 bytes, 3500 would not have fitted.
    const Case cases[] = {
        {"fits with one byte free", 4000, 0, 95, 4096},
        {"the last byte must stay free", 4095, 0, 1, 4095 + 1 + 32768},
        {"more than half consumed: moved", 3000, 2049, 2000, 4096},
        {"exactly half consumed: grown", 3000, 2048, 2000, 952 + 2000 + 32768},
        {"little consumed: grown", 100, 60, 5000, 40 + 5000 + 32768},
        {"moved, then still grown", 4000, 2100, 4000, 1900 + 4000 + 32768},
        {"all consumed: starts over at the front", 1000, 1000, 3500, 4096},
    };
    const std::string bytes = Pattern(10000);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ReceiveBuffer b;
        EXPECT_EQ(b.capacity(), 4096u);
        ASSERT_TRUE(b.Append(bytes.data(), k.fill));
        b.Consume(k.consume);
        ASSERT_TRUE(b.Append(bytes.data() + k.fill, k.add));
        EXPECT_EQ(b.capacity(), k.capacity);
        ASSERT_EQ(b.unconsumed(), k.fill - k.consume + k.add);
        // The second Append continues the pattern where the first stopped, so whatever was moved
        // or copied, the content must be one unbroken stretch from the consumed position on.
        EXPECT_EQ(std::string(b.data(), b.unconsumed()), bytes.substr(k.consume, b.unconsumed()));
    }
}

TEST(ReceiveBuffer, ConsumingMoreThanIsThereDoesNothing) {
    ReceiveBuffer b;
    EXPECT_EQ(b.unconsumed(), 0u);
    ASSERT_TRUE(b.Append("abc", 3));
    // A count above the 3 bytes held is ignored whole and not cut down to 3, and the buffer works
    // on normally afterwards.
    b.Consume(4);
    EXPECT_EQ(std::string(b.data(), b.unconsumed()), "abc");
    b.Consume(1);
    EXPECT_EQ(std::string(b.data(), b.unconsumed()), "bc");
}

}  // namespace
}  // namespace ovt::net
