// Clients that leave while the server is not reading from them, and users the
// host holds after their server is gone: nothing of them is kept for good.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "objects/smtp_user.h"
#include "support/smtp_test_support.h"

namespace ovt::test {
namespace {

SHORT UserCount(IovtSmtpServer* server) {
    ComPtr<ISmtpUsers> users;
    server->get_Users(users.put());
    SHORT n = -1;
    users->get_Count(&n);
    return n;
}

objects::SmtpUser* FirstUser(IovtSmtpServer* server) {
    ComPtr<ISmtpUsers> users;
    server->get_Users(users.put());
    ComPtr<ISmtpUser> user;
    if (FAILED(users->get_Item(0, user.put()))) return nullptr;
    return static_cast<objects::SmtpUser*>(user.get());  // the collection holds it
}

// A client that floods NOOPs without reading until the server stops reading
// from it, then resets or closes (with replies unread, a close is a reset
// too): without an idle time-out, its session still ends at once.
TEST(LeavingClients, AFloodingClientThatLeavesWhileHeldBackIsSeenToLeave) {
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        LONG port = 0;
        ComPtr<IovtSmtpServer> server = StartServer(&port);
        ASSERT_TRUE(server);
        ASSERT_EQ(server->put_Timeout(0), S_OK);
        Recorder recorder;
        ASSERT_EQ(recorder.Attach(server.get()), S_OK);
        Client deaf(port);
        ASSERT_EQ(deaf.ReadReply().substr(0, 4), "220 ");
        // Small socket buffers on both sides, so that the replies pile up soon.
        const int small = 4096;
        ASSERT_EQ(::setsockopt(deaf.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
        // The server's side too, so that its replies pile up soon.
        const SOCKET serverSide = FirstUser(server.get())->connection().handle;
        ASSERT_EQ(::setsockopt(serverSide, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
        std::string noops;
        for (int i = 0; i < 20000; ++i) noops += "NOOP\r\n";
        // Until the server holds back and reads no more.
        ASSERT_TRUE(PumpUntil(
            [&] {
                ::send(deaf.fd(), noops.data(), noops.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                return FirstUser(server.get())->connection().reading_paused();
            },
            120000));  // a bound, not a figure: slow under the sanitizers on two cores
        if (reset) {
            deaf.Reset();
        } else {
            deaf.Close();
        }
        EXPECT_TRUE(PumpUntil([&] { return recorder.Has("Disconnected"); }, 3000));
        EXPECT_EQ(UserCount(server.get()), 0);
        recorder.Detach();
    }
}

// A user the host holds after its server is gone reads what arrives and
// drops it: nothing piles up in its receive buffer.
TEST(LeavingClients, AUserHeldAfterItsServerIsGoneDropsWhatArrives) {
    Recorder recorder;  // outlives the server, which holds it
    LONG port = 0;
    ComPtr<IovtSmtpServer> server = StartServer(&port);
    ASSERT_TRUE(server);
    ASSERT_EQ(recorder.AttachWithoutHold(server.get()), S_OK);
    ComPtr<ISmtpUser> held;
    recorder.connected = [&](ISmtpUser* u, SmtpActions&) { held = ComPtr<ISmtpUser>(u); };
    Client client(port);
    ASSERT_EQ(client.ReadReply().substr(0, 4), "220 ");
    ASSERT_TRUE(held);
    server.Reset();

    std::string lines;
    for (int i = 0; i < 10000; ++i) lines += "NOOP and some more words\r\n";
    const net::ReceiveBuffer& received =
        static_cast<objects::SmtpUser*>(held.get())->connection().receive_buffer();
    uint32_t largest = 0;
    for (int round = 0; round < 16; ++round) {  // some 4 MiB
        client.Send(lines);
        PumpFor(5);
        largest = std::max(largest, received.capacity());
    }
    PumpFor(100);
    EXPECT_LE(largest, 64u * 1024) << "the receive buffer grew to " << largest;
    EXPECT_EQ(received.unconsumed(), 0u);
    EXPECT_EQ(client.ReadFor(20), "") << "nothing is answered";
    held.Reset();
    EXPECT_TRUE(client.WaitClosed());
}

}  // namespace
}  // namespace ovt::test
