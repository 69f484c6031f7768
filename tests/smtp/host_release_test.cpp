// A host that ends the session, lets go of the user or lets go of the server
// from inside an event: the component touches nothing destroyed, and later
// lines of the same read are not handled.
#include "support/smtp_test_support.h"

#include <gtest/gtest.h>

namespace ovt::test {
namespace {

enum class HostAction { Disconnect, ReleaseUser, ReleaseServer };
enum class During { Command, MailFrom, MailStart, MailReceived };

struct Case {
    const char* name;
    HostAction action;
    During during;
};

class HostRelease : public ::testing::TestWithParam<Case> {};

TEST_P(HostRelease, LaterLinesOfTheReadAreNotHandled) {
    const Case c = GetParam();
    Recorder recorder;  // outlives the server, which holds it
    LONG port = 0;
    ComPtr<IovtSmtpServer> server = StartServer(&port);
    ASSERT_TRUE(server);
    ASSERT_EQ(recorder.AttachWithoutHold(server.get()), S_OK);
    ComPtr<ISmtpUser> held;  // the host's own reference, for ReleaseUser
    recorder.connected = [&](ISmtpUser* u, SmtpActions&) {
        if (c.action != HostAction::Disconnect) held = ComPtr<ISmtpUser>(u);
    };
    bool acted = false;
    auto act = [&](ISmtpUser* u) {
        if (acted) return;
        acted = true;
        switch (c.action) {
            case HostAction::Disconnect:
                u->Disconnect();  // the collection held the last reference
                break;
            case HostAction::ReleaseUser:
                u->Disconnect();
                held.Reset();  // now only the component's own hold keeps it
                break;
            case HostAction::ReleaseServer:
                held.Reset();
                server.Reset();
                break;
        }
    };
    switch (c.during) {
        case During::Command:
            recorder.command = [&](ISmtpUser* u, BSTR& line) {
                if (ToUtf8(line) == "NOOP") act(u);
            };
            break;
        case During::MailFrom:
            recorder.mailFrom = [&](ISmtpUser* u, BSTR&, SmtpActions&) { act(u); };
            break;
        case During::MailStart:
            recorder.mailStart = [&](ISmtpUser* u) { act(u); };
            break;
        case During::MailReceived:
            recorder.mailReceived = [&](ISmtpUser* u, SmtpActions&) { act(u); };
            break;
    }

    Client client(port);
    ASSERT_EQ(client.ReadReply().substr(0, 4), "220 ");
    std::string script;
    switch (c.during) {
        case During::Command:
            script = "NOOP\r\nHELP\r\n";
            break;
        case During::MailFrom:
            script = "MAIL FROM:<a@b>\r\nHELP\r\n";
            break;
        case During::MailStart:
            script = "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\nHELP\r\n";
            break;
        case During::MailReceived:
            script = "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\nbody\r\n.\r\nHELP\r\n";
            break;
    }
    client.Send(script);
    ASSERT_TRUE(PumpUntil([&] { return acted; }));
    const std::string seen = client.ReadFor(200);
    EXPECT_EQ(seen.find("214"), std::string::npos) << "HELP after the event was answered: " << seen;
    EXPECT_TRUE(client.WaitClosed()) << "the user went, and with it the connection";
    if (c.action != HostAction::ReleaseServer) {
        EXPECT_EQ(recorder.CountOf("Disconnected"), 1u);
    }
}

// A user the host still holds after Disconnect stays connected, and its lines
// are still handled, until the host lets go of it.
TEST(HostHold, DisconnectedUserTheHostHoldsKeepsItsConnection) {
    LONG port = 0;
    ComPtr<IovtSmtpServer> server = StartServer(&port);
    Recorder recorder;
    recorder.Attach(server.get());
    ComPtr<ISmtpUser> held;
    recorder.connected = [&](ISmtpUser* u, SmtpActions&) { held = ComPtr<ISmtpUser>(u); };
    Client client(port);
    client.ReadReply();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->Disconnect(), S_OK);
    EXPECT_EQ(recorder.CountOf("Disconnected"), 1u);
    SHORT index = 0;
    EXPECT_EQ(held->get_Index(&index), E_INVALIDARG);
    EXPECT_EQ(client.ReadFor(50), "") << "Disconnect sends nothing";
    EXPECT_EQ(client.Command("NOOP"), "250 OK\r\n");
    held.Reset();
    EXPECT_TRUE(client.WaitClosed());
    recorder.Detach();
}

INSTANTIATE_TEST_SUITE_P(
    Events, HostRelease,
    ::testing::Values(
        Case{"DisconnectInCommand", HostAction::Disconnect, During::Command},
        Case{"ReleaseUserInCommand", HostAction::ReleaseUser, During::Command},
        Case{"ReleaseServerInCommand", HostAction::ReleaseServer, During::Command},
        Case{"DisconnectInMailFrom", HostAction::Disconnect, During::MailFrom},
        Case{"ReleaseUserInMailFrom", HostAction::ReleaseUser, During::MailFrom},
        Case{"ReleaseServerInMailFrom", HostAction::ReleaseServer, During::MailFrom},
        Case{"ReleaseUserInMailStart", HostAction::ReleaseUser, During::MailStart},
        Case{"ReleaseServerInMailStart", HostAction::ReleaseServer, During::MailStart},
        Case{"ReleaseUserInMailReceived", HostAction::ReleaseUser, During::MailReceived},
        Case{"ReleaseServerInMailReceived", HostAction::ReleaseServer, During::MailReceived}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ovt::test
