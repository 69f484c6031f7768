// Clients that trickle their bytes or never read their replies: the server
// keeps serving everyone else at once, and the idle time-out ends them.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "objects/smtp_user.h"
#include "reliability/process_resources.h"
#include "support/smtp_test_support.h"

namespace ovt::test {
namespace {

constexpr LONG kTimeoutSeconds = 3;

SHORT UserCount(IovtSmtpServer* server) {
    ComPtr<ISmtpUsers> users;
    server->get_Users(users.put());
    SHORT n = -1;
    users->get_Count(&n);
    return n;
}

TEST(SlowClients, DoNotDelayOthersAndTimeOut) {
    LONG port = 0;
    ComPtr<IovtSmtpServer> server = StartServer(&port);
    ASSERT_TRUE(server);
    ASSERT_EQ(server->put_Timeout(kTimeoutSeconds), S_OK);
    Recorder recorder;
    ASSERT_EQ(recorder.Attach(server.get()), S_OK);

    const int descriptorsBefore = OpenDescriptorCount();

    // Asks for far more than it reads: a small receive buffer of its own, and
    // HELP replies that fill it and then the server's sending side.
    Client deaf(port);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(deaf.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
    std::string helps;
    for (int i = 0; i < 2000; ++i) helps += "HELP\r\n";
    deaf.Send(helps);
    ASSERT_TRUE(PumpUntil([&] { return recorder.CountOf("Command HELP") == 2000; }))
        << "the server read every command of the client that does not read";

    // One byte per second of a command it never finishes.
    Client trickler(port);
    ASSERT_EQ(trickler.ReadReply().substr(0, 4), "220 ");
    EXPECT_EQ(UserCount(server.get()), 2);

    // Meanwhile a normal client is served from start to end.
    const auto start = std::chrono::steady_clock::now();
    std::string sent = "N";
    trickler.Send(sent);
    auto lastByte = start;
    Client normal(port);
    EXPECT_EQ(normal.ReadReply().substr(0, 4), "220 ");
    EXPECT_EQ(normal.Command("HELO normal").substr(0, 4), "250 ");
    EXPECT_EQ(normal.Command("MAIL FROM:<a@b>").substr(0, 4), "250 ");
    EXPECT_EQ(normal.Command("RCPT TO:<c@d>").substr(0, 4), "250 ");
    EXPECT_EQ(normal.Command("DATA").substr(0, 4), "354 ");
    normal.Send("hello\r\n");
    EXPECT_EQ(normal.Command("."), "250 message accepted for delivery\r\n");
    EXPECT_EQ(normal.Command("QUIT").substr(0, 4), "221 ");
    EXPECT_TRUE(normal.WaitClosed());
    // The slow two were still connected all along: nobody waited for them
    // to be timed out.
    EXPECT_EQ(recorder.CountOf("Disconnected"), 1u);
    EXPECT_EQ(UserCount(server.get()), 2);

    // The trickler goes on at one byte per second; its command would take
    // half a minute, and the time-out comes long before.
    const std::string command = "NOOP and a long way to go before the line ends\r\n";
    const bool ended = PumpUntil(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            if (sent.size() < command.size() && now - lastByte >= std::chrono::seconds(1)) {
                trickler.Send(command.substr(sent.size(), 1));
                sent += command[sent.size()];
                lastByte = now;
            }
            return recorder.CountOf("Disconnected") == 3;
        },
        (kTimeoutSeconds + 10) * 1000);
    EXPECT_TRUE(ended) << "the idle time-out ended both slow clients";
    EXPECT_LT(sent.size(), command.size()) << "the trickled command was never complete";
    EXPECT_EQ(trickler.ReadReply(), "421 timeout value exceeded... bye...\r\n");
    EXPECT_TRUE(trickler.WaitClosed());
    EXPECT_EQ(UserCount(server.get()), 0);
    // The server's ends of all three connections are closed (the client that
    // never reads would take long to drain what its tiny window still holds).
    EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore + 3);
    recorder.Detach();
}

// The replies the server holds for its first user, or -1 when it has none.
int64_t UnsentOfFirstUser(IovtSmtpServer* server) {
    ComPtr<ISmtpUsers> users;
    server->get_Users(users.put());
    ComPtr<ISmtpUser> user;
    if (FAILED(users->get_Item(0, user.put()))) return -1;
    return static_cast<int64_t>(
        static_cast<objects::SmtpUser&>(*user.get()).connection().unsent_bytes());
}

TEST(SlowClients, OneThatKeepsAskingButNeverReadsIsHeldBackAndTimedOut) {
    constexpr size_t kMostSent = 16 * 1024 * 1024;
    LONG port = 0;
    ComPtr<IovtSmtpServer> server = StartServer(&port);
    ASSERT_TRUE(server);
    ASSERT_EQ(server->put_Timeout(kTimeoutSeconds), S_OK);
    Recorder recorder;
    ASSERT_EQ(recorder.Attach(server.get()), S_OK);
    Client deaf(port);
    ASSERT_EQ(deaf.ReadReply().substr(0, 4), "220 ");
    const int small = 4096;
    ASSERT_EQ(::setsockopt(deaf.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);

    // Each HELP of 6 bytes asks for a reply of some 300: without a limit the
    // server would hold fifty times what the client sends.
    std::string helps;
    for (int i = 0; i < 1000; ++i) helps += "HELP\r\n";
    size_t sent = 0;
    bool closed = false;
    int64_t mostUnsent = 0;
    const bool ended = PumpUntil(
        [&] {
            if (!closed && sent < kMostSent) {
                const ssize_t n =
                    ::send(deaf.fd(), helps.data(), helps.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) sent += static_cast<size_t>(n);
                if (n < 0 && errno != EAGAIN) closed = true;  // by the server
            }
            mostUnsent = std::max(mostUnsent, UnsentOfFirstUser(server.get()));
            return recorder.Has("Disconnected");
        },
        (kTimeoutSeconds + 30) * 1000);
    EXPECT_TRUE(ended) << "the idle time-out ended the client that never reads";
    EXPECT_LE(mostUnsent, static_cast<int64_t>(2 * net::Connection::kMaxUnsent))
        << "replies held for it";
    EXPECT_LT(recorder.CountOf("Command HELP") * 6, sent)
        << "its later commands were left waiting in the network";
    recorder.Detach();
}

// What a client that never reads may make the server hold, counted in the
// memory its queued replies and received bytes take: at most kMostHeld for
// NOOP floods and for EXPN lines whose host answers are 1 MiB each; an answer
// larger than that is held whole, once, plus what is kept below the planned
// one. Once held back, further lines add nothing, however long it floods.
TEST(SlowClients, OneThatNeverReadsHoldsAtMostTheBoundAndNoMoreLineAfterLine) {
    using net::Connection;
    // Each round of the flood: NOOPs, then (with an answer) one EXPN line, so
    // that an answer comes when the NOOPs' replies are already held.
    const struct {
        const char* what;
        int noops;
        size_t answer;  // bytes of the host's EXPN answer, 0 for no EXPN
    } cases[] = {{"NOOPs", 4000, 0},
                 {"NOOPs, then a 1 MiB answer", 8000, 1024 * 1024},
                 {"NOOPs, then a 3 MiB answer", 8000, 3 * 1024 * 1024}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t bound = std::max(Connection::kMostHeld, c.answer + Connection::kMostHeld -
                                                                 Connection::kLargestPlannedReply);
        LONG port = 0;
        ComPtr<IovtSmtpServer> server = StartServer(&port);
        ASSERT_TRUE(server);
        ASSERT_EQ(server->put_Timeout(0), S_OK);
        Recorder recorder;
        ASSERT_EQ(recorder.Attach(server.get()), S_OK);
        const std::string answer(c.answer, 'm');
        recorder.verifyAddress = [&](ISmtpUser*, BSTR, VARIANT& r) { SetResponse(r, answer); };
        Client deaf(port);
        ASSERT_EQ(deaf.ReadReply().substr(0, 4), "220 ");
        const int small = 4096;
        ASSERT_EQ(::setsockopt(deaf.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
        ComPtr<ISmtpUsers> users;
        server->get_Users(users.put());
        ComPtr<ISmtpUser> user;
        ASSERT_EQ(users->get_Item(0, user.put()), S_OK);
        const Connection& connection = static_cast<objects::SmtpUser&>(*user.get()).connection();
        // A small send buffer on the server's side too: what the client does not
        // take stays in the server's own memory, where it is counted.
        ASSERT_EQ(::setsockopt(connection.handle, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
        std::string flood;
        for (int i = 0; i < c.noops; ++i) flood += "NOOP\r\n";
        if (c.answer > 0) flood += "EXPN list\r\n";
        size_t most = 0;
        const auto flooding = [&] {
            ::send(deaf.fd(), flood.data(), flood.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            most = std::max(most,
                            connection.unsent_allocated() + connection.receive_buffer().capacity());
            return connection.reading_paused();
        };
        ASSERT_TRUE(PumpUntil(flooding, 120000));  // a bound, not a figure: slow under sanitizers
        const size_t handled = recorder.CountOf("Command ");
        // It goes on flooding while held back.
        PumpUntil([&] { return !flooding(); }, 300);
        EXPECT_TRUE(connection.reading_paused());
        EXPECT_EQ(recorder.CountOf("Command "), handled) << "no line is handled while held back";
        EXPECT_LE(most, bound);
        recorder.Detach();
    }
}

}  // namespace
}  // namespace ovt::test
