// Clients that leave while the server is not reading from them, and users the
// host holds after their server is gone: nothing of them is kept for good.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "objects/smtp_user.h"
#include "reliability/process_resources.h"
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

// How a client leaves: a reset (SO_LINGER 0), a FIN and then a close with
// replies unread, or a close once it has taken what had come.
enum class Leaving { Reset, ShutdownThenClose, CloseAfterDraining };

void Leave(Client& client, Leaving how) {
    switch (how) {
        case Leaving::Reset:
            client.Reset();
            break;
        case Leaving::ShutdownThenClose:
            ::shutdown(client.fd(), SHUT_WR);
            client.Close();
            break;
        case Leaving::CloseAfterDraining: {
            char drop[65536];
            while (::recv(client.fd(), drop, sizeof(drop), MSG_DONTWAIT) > 0) {
            }
            client.Close();
            break;
        }
    }
}

// A client whose reading the server has stopped, and which then leaves:
// without an idle time-out, its session still ends at once (Disconnected,
// out of Users, its descriptor closed). Stopped by back-pressure (a NOOP
// flood it never reads, with both sides' socket buffers full, so that the
// server cannot send) or by a failed AUTH whose answer waits out a long
// delay (nothing to send; a further line unread, or none).
TEST(LeavingClients, AClientThatLeavesWhileItsReadingIsStoppedIsSeenToLeave) {
    const struct {
        const char* what;
        bool flood;        // held back by its unread replies, else by the delay
        bool furtherLine;  // delayed: a line waits unread behind the AUTH
        Leaving how;
    } cases[] = {{"held back, reset", true, false, Leaving::Reset},
                 {"held back, FIN then close", true, false, Leaving::ShutdownThenClose},
                 {"held back, close after draining", true, false, Leaving::CloseAfterDraining},
                 {"delayed, reset", false, true, Leaving::Reset},
                 {"delayed, FIN with nothing unread", false, false, Leaving::ShutdownThenClose}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LONG port = 0;
        ComPtr<IovtSmtpServer> server = StartServer(&port);
        ASSERT_TRUE(server);
        ASSERT_EQ(server->put_Timeout(0), S_OK);
        ComPtr<IovtSmtpServer2> server2;
        ASSERT_EQ(server->QueryInterface(IID_IovtSmtpServer2, server2.put_void()), S_OK);
        ASSERT_EQ(server2->put_AuthFailureDelay(60000), S_OK);
        Recorder recorder;
        ASSERT_EQ(recorder.Attach(server.get()), S_OK);
        const int descriptorsBefore = OpenDescriptorCount();
        auto deaf = std::make_unique<Client>(port);
        ASSERT_EQ(deaf->ReadReply().substr(0, 4), "220 ");
        const SOCKET serverSide = FirstUser(server.get())->connection().handle;
        if (c.flood) {
            // Small socket buffers on both sides, so that the replies pile up soon.
            const int small = 4096;
            ASSERT_EQ(::setsockopt(deaf->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
            ASSERT_EQ(::setsockopt(serverSide, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
            std::string noops;
            for (int i = 0; i < 20000; ++i) noops += "NOOP\r\n";
            ASSERT_TRUE(PumpUntil(
                [&] {
                    ::send(deaf->fd(), noops.data(), noops.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    return FirstUser(server.get())->connection().reading_paused();
                },
                120000));  // a bound, not a figure: slow under the sanitizers on two cores
            // It goes on sending: the server is told of input it does not read.
            ::send(deaf->fd(), noops.data(), noops.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        } else {
            ASSERT_EQ(server->put_Authentication(AuthNone), S_OK);
            ASSERT_EQ(deaf->Command("EHLO client").substr(0, 4), "250-");
            deaf->Send("AUTH PLAIN AHVzZXIAd3Jvbmc=\r\n");
            ASSERT_TRUE(PumpUntil([&] { return recorder.Has("Authenticate"); }));
            if (c.furtherLine) deaf->Send("NOOP\r\n");
        }
        PumpFor(50);
        ASSERT_FALSE(recorder.Has("Disconnected"));
        Leave(*deaf, c.how);
        EXPECT_TRUE(PumpUntil([&] { return recorder.Has("Disconnected"); }, 3000));
        EXPECT_EQ(UserCount(server.get()), 0);
        deaf.reset();
        EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore) << "the server's end is closed";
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
        static_cast<objects::SmtpUser&>(*held.get()).connection().receive_buffer();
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
