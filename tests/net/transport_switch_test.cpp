// Switching a connection's transport, as after a reply that opens an
// encrypted channel: over scripted transports, without a socket.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/connection.h"
#include "support/scripted_transport.h"

namespace ovt::net {
namespace {

using test::ScriptedTransport;

// The first line switches to `next` after queuing its reply.
struct SwitchingOwner final : ConnectionOwner {
    std::unique_ptr<Transport> next;
    std::vector<std::string> lines;

    bool LineReceived(char* line, int32_t length, bool, Connection* connection) override {
        lines.emplace_back(line, static_cast<size_t>(length));
        // Moving `next` out leaves it null, so the switch happens on the first line alone and
        // later lines get the plain "250" echo.
        if (next) {
            connection->SendText("220 go ahead\r\n");
            connection->SwitchTransport(std::move(next));
        } else {
            connection->SendBytes("250 " + lines.back() + "\r\n");
        }
        return true;
    }
    bool OctetsReceived(const char*, size_t, bool, Connection*) override { return true; }
    void SendCompleted(int32_t, Connection*) override {}
    void ConnectionClosed(int32_t, Connection*) override {}
    void TimerFired(uint32_t, Connection*) override {}
    void HoldForCallback() override {}
    void ReleaseAfterCallback() override {}
};

TEST(TransportSwitch, TheReplyLeavesOnTheOldStreamAndUnhandledBytesAreDropped) {
    for (const bool oldStreamFull : {false, true}) {
        SCOPED_TRACE(oldStreamFull ? "the old stream takes the reply later" : "at once");
        // The old transport goes at the switch; what it sent stays in plainSent.
        std::string plainSent;
        // The raw pointers only observe: the connection owns `plain` and the owner hands over
        // `secure`. `plain` is gone once the switch completes, so the steps below touch it only
        // while the switch still waits.
        auto* plain = new ScriptedTransport();
        plain->log = &plainSent;
        auto* secure = new ScriptedTransport();
        SwitchingOwner owner;
        owner.next.reset(secure);
        Connection connection(&owner, std::unique_ptr<Transport>(plain));
        connection.OnWrite(0);
        plain->refuseSends = oldStreamFull;

        // One read brings the switching line, a complete line and one cut before its "\n". Both
        // leftovers have to vanish, the buffered half line included, or plain text would run into
        // the encrypted session.
        plain->input = "STARTTLS\r\nNOOP\r\nRSET\r";
        connection.OnRead(0);
        EXPECT_EQ(owner.lines, (std::vector<std::string>{"STARTTLS"}))
            << "no line after the switching one is handed on";
        if (oldStreamFull) {
            EXPECT_EQ(plainSent, "");
            secure->input = "EHLO early\r\n";
            connection.OnRead(0);
            EXPECT_EQ(owner.lines.size(), 1u) << "nothing is read while the switch waits";
            plain->refuseSends = false;
            connection.OnWrite(0);
        }
        EXPECT_EQ(plainSent, "220 go ahead\r\n");

        // Appending keeps what is already waiting. With the old stream full the input is now "EHLO
        // early\r\nEHLO x\r\n", so `lines[1]` is "EHLO early"; otherwise it is "EHLO x".
        secure->input += "EHLO x\r\n";
        connection.OnRead(0);
        const std::string first = oldStreamFull ? "EHLO early" : "EHLO x";
        EXPECT_EQ(owner.lines[1], first) << "the bytes of the old stream were dropped";
        // Only the start is compared, as a second echo may follow: for "EHLO x" that is 4 + 6 = 10
        // characters, "250 EHLO x".
        EXPECT_EQ(secure->output.substr(0, 4 + first.size()), "250 " + first);
        EXPECT_EQ(plainSent, "220 go ahead\r\n") << "nothing more goes the old way";
    }
}

}  // namespace
}  // namespace ovt::net
