// A host that ends the session, lets go of the user or lets go of the server
// from inside an event: the component touches nothing destroyed, and later
// lines of the same read are not handled.
#include "support/smtp_test_support.h"

#include <gtest/gtest.h>

#include <utility>

namespace ovt::test {
namespace {

// The count starts at -1, so a get_Count that writes nothing cannot pass for an empty collection
// where a test expects 0. `server` must be set, as it is dereferenced unchecked.
SHORT UserCountOf(IovtSmtpServer* server) {
    ComPtr<ISmtpUsers> users;
    server->get_Users(users.put());
    SHORT n = -1;
    users->get_Count(&n);
    return n;
}

// What the host does inside the event; During picks the event. A row of the instantiation at the
// end of the tests pairs the two.
enum class HostAction { Disconnect, ReleaseUser, ReleaseServer };
enum class During { Command, MailFrom, MailStart, MailReceived };

// `name` becomes the last part of the test's full name, so it must be unique and made of letters,
// digits and underscores, as GoogleTest requires of parameter names.
struct Case {
    const char* name;
    HostAction action;
    During during;
};

class HostRelease : public ::testing::TestWithParam<Case> {};

// Each script ends in HELP, right behind the line whose event makes the host act. HELP is answered
// with code 214, so a 214 in what the client reads means that the component went on with the read
// after the host had let go.
TEST_P(HostRelease, LaterLinesOfTheReadAreNotHandled) {
    const Case c = GetParam();
    Recorder recorder;  // outlives the server, which holds it
    LONG port = 0;
    ComPtr<IovtSmtpServer> server = StartServer(&port);
    ASSERT_TRUE(server);
    // No Detach follows in this test: in the ReleaseServer cases `server` is already null by its
    // end.
    ASSERT_EQ(recorder.AttachWithoutHold(server.get()), S_OK);
    ComPtr<ISmtpUser> held;  // the host's own reference, for ReleaseUser
    // For Disconnect `held` stays empty, so no reference of the host keeps the user alive once the
    // collection drops it. The other two actions take a reference here, which act() gives up.
    recorder.connected = [&](ISmtpUser* u, SmtpActions&) {
        if (c.action != HostAction::Disconnect) held = ComPtr<ISmtpUser>(u);
    };
    bool acted = false;
    // The flag is set before the action runs, so an event raised from within Disconnect or Reset
    // cannot start the action a second time. The same flag ends the pump below.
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
                // The user reference goes first, so that server.Reset() gives up the last thing
                // held here while the component is still inside its own event call. `u` must not
                // be used after it.
                held.Reset();
                server.Reset();
                break;
        }
    };
    // One handler is installed per case, since the action has to happen in that event and in no
    // earlier one: RCPT and DATA raise events of their own on the way to MailReceived.
    switch (c.during) {
        case During::Command:
            recorder.command = [&](ISmtpUser* u, BSTR& line) {
                // The Command event comes for every command line; the comparison ties the action
                // to NOOP, the line before HELP.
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
    // The line before HELP is the one that raises the chosen event: DATA raises MailStart, and the
    // lone dot raises MailReceived.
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
    // Everything goes out in one Send, so that HELP can already be in the component's buffer when
    // the event is raised. Sent separately, it might arrive after the connection is gone and the
    // test would show nothing about the rest of a read.
    client.Send(script);
    // Without this check a script that failed to raise the event would also show no 214, and the
    // test would pass for the wrong reason.
    ASSERT_TRUE(PumpUntil([&] { return acted; }));
    // `seen` may rightly hold replies to the lines before the event, such as the 250 to MAIL and
    // RCPT and the 354 to DATA. That is why the search is for 214 and not for an empty string.
    const std::string seen = client.ReadFor(200);
    EXPECT_EQ(seen.find("214"), std::string::npos) << "HELP after the event was answered: " << seen;
    EXPECT_TRUE(client.WaitClosed()) << "the user went, and with it the connection";
    // Exactly one: Disconnect raises the event, and dropping `held` afterwards raises no second
    // one. When the server itself is released, nothing is asked about the event.
    if (c.action != HostAction::ReleaseServer) {
        EXPECT_EQ(recorder.CountOf("Disconnected"), 1u);
    }
}

// A user the host still holds after Disconnect stays connected, and its lines
// are still handled, until the host lets go of it.
TEST(HostHold, DisconnectedUserTheHostHoldsKeepsItsConnection) {
    LONG port = 0;
    ComPtr<IovtSmtpServer> server = StartServer(&port);
    // Declared after the server, the recorder is destroyed before it; the Detach at the end parts
    // the two while both still exist.
    Recorder recorder;
    recorder.Attach(server.get());
    ComPtr<ISmtpUser> held;
    // This reference is what keeps the user, and with it the connection, after Disconnect has
    // taken it out of the collection.
    recorder.connected = [&](ISmtpUser* u, SmtpActions&) { held = ComPtr<ISmtpUser>(u); };
    Client client(port);
    client.ReadReply();
    // Connected has been raised by the time the greeting is read; the lines below dereference
    // `held`, so the test stops here if it is empty.
    ASSERT_TRUE(held);
    EXPECT_EQ(held->Disconnect(), S_OK);
    EXPECT_EQ(recorder.CountOf("Disconnected"), 1u);
    SHORT index = 0;
    // The user has left the collection and so has no position in it, although the object itself
    // still answers calls.
    EXPECT_EQ(held->get_Index(&index), E_INVALIDARG);
    EXPECT_EQ(client.ReadFor(50), "") << "Disconnect sends nothing";
    EXPECT_EQ(client.Command("NOOP"), "250 OK\r\n");
    // The connection closes on this release and not on the Disconnect above, as the answered NOOP
    // has shown.
    held.Reset();
    EXPECT_TRUE(client.WaitClosed());
    recorder.Detach();
}

// Disconnect inside an event a command raised: the command ends there, with
// no reply and no further event; a user the host holds goes on with the
// lines after it.
TEST(HostDisconnect, TheCommandWhoseEventDisconnectsEndsThere) {
    struct DisconnectCase {
        const char* event;   // the event in which the host calls Disconnect
        const char* script;  // its last line raises that event
        const char* reply;   // the reply that must not come
    };
    const std::string mail = "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\n";
    const DisconnectCase cases[] = {
        {"Command NOOP", "NOOP\r\n", "250 OK"},
        {"MailFrom", "MAIL FROM:<a@b>\r\n", "250 <a@b>"},
        {"MailTo", "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\n", "250 <c@d>"},
        {"VerifyAddress", "VRFY x\r\n", "550 "},
        {"MailStart", "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n", "354 "},
        {"Command .", "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\nx\r\n.\r\n", "250 message"},
        {"MailReceived", "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\nx\r\n.\r\n", "250 message"},
        {"MailReset", "RSET\r\n", "250 OK"},
        {"Authenticate", "EHLO c\r\nAUTH PLAIN AHUAcA==\r\n", "535 "},
    };
    for (const bool holds : {false, true}) {
        for (const DisconnectCase& c : cases) {
            SCOPED_TRACE(std::string(c.event) + (holds ? ", user held" : ""));
            LONG port = 0;
            ComPtr<IovtSmtpServer> server = StartServer(&port);
            ASSERT_TRUE(server);
            server->put_Authentication(AuthNone);
            Recorder recorder;
            ASSERT_EQ(recorder.Attach(server.get()), S_OK);
            ComPtr<ISmtpUser> held;
            recorder.connected = [&](ISmtpUser* u, SmtpActions&) {
                if (holds) held = ComPtr<ISmtpUser>(u);
            };
            bool acted = false;
            auto act = [&](const std::string& event, ISmtpUser* u) {
                if (acted || event != c.event) return;
                acted = true;
                u->Disconnect();
            };
            recorder.command = [&](ISmtpUser* u, BSTR& line) { act("Command " + ToUtf8(line), u); };
            recorder.mailFrom = [&](ISmtpUser* u, BSTR&, SmtpActions&) { act("MailFrom", u); };
            recorder.mailTo = [&](ISmtpUser* u, BSTR&, SmtpActions&) { act("MailTo", u); };
            recorder.verifyAddress = [&](ISmtpUser* u, BSTR, VARIANT&) { act("VerifyAddress", u); };
            recorder.mailStart = [&](ISmtpUser* u) { act("MailStart", u); };
            recorder.mailReceived = [&](ISmtpUser* u, SmtpActions&) { act("MailReceived", u); };
            recorder.mailReset = [&](ISmtpUser* u) { act("MailReset", u); };
            recorder.authenticate = [&](ISmtpUser* u, BSTR, BSTR, SmtpAuthentications,
                                        SmtpActions&) { act("Authenticate", u); };

            Client client(port);
            ASSERT_EQ(client.ReadReply().substr(0, 4), "220 ");
            client.Send(c.script);
            ASSERT_TRUE(PumpUntil([&] { return acted; }));
            std::string seen = client.ReadFor(100);
            EXPECT_EQ(seen.find(c.reply), std::string::npos) << seen;
            ASSERT_GE(recorder.events.size(), 2u);
            EXPECT_EQ(recorder.events.back(), "Disconnected") << "no event after it";
            EXPECT_EQ(recorder.CountOf("Disconnected"), 1u);
            EXPECT_EQ(UserCountOf(server.get()), 0);
            if (holds) {
                // Later lines are still handled for a user the host holds.
                EXPECT_EQ(client.Command("HELP").substr(0, 4), "214-");
                held.Reset();
            }
            EXPECT_TRUE(client.WaitClosed());
            recorder.Detach();
        }
    }
}

// Disconnect inside Connecting refuses the client as Deny does.
TEST(HostDisconnect, InsideConnectingTheClientIsRefused) {
    LONG port = 0;
    ComPtr<IovtSmtpServer> server = StartServer(&port);
    ASSERT_TRUE(server);
    Recorder recorder;
    ASSERT_EQ(recorder.Attach(server.get()), S_OK);
    bool first = true;
    recorder.connecting = [&](ISmtpUser* u, SmtpActions&) {
        // std::exchange returns the old value and leaves false behind, so the first client is
        // disconnected and the next one let in. The action argument is left as it came: the
        // refusal follows from Disconnect alone.
        if (std::exchange(first, false)) {
            EXPECT_EQ(u->Disconnect(), S_OK);
        }
    };
    Client refused(port);
    EXPECT_TRUE(refused.WaitClosed());
    EXPECT_EQ(refused.ReadFor(20), "") << "closed without a byte";
    // The client was refused before it became a connected user, so neither event of that pair is
    // raised.
    EXPECT_FALSE(recorder.Has("Connected"));
    EXPECT_FALSE(recorder.Has("Disconnected"));
    EXPECT_EQ(UserCountOf(server.get()), 0);
    // A second client gets the greeting and is counted, so the refusal has not stopped the server
    // from accepting.
    Client next(port);
    EXPECT_EQ(next.ReadReply().substr(0, 4), "220 ");
    EXPECT_EQ(UserCountOf(server.get()), 1);
    recorder.Detach();
}

// A host that calls Disconnect in every Disconnected gets one event per session.
TEST(HostDisconnect, InsideDisconnectedDoesNothingMore) {
    // Four ways for a session to end: by the client's command, by its closing the socket, by the
    // server's timeout and by the host. Each name selects its branch below.
    const std::vector<std::string> endings = {"QUIT", "close", "timeout", "Disconnect"};
    for (const std::string& ending : endings) {
        SCOPED_TRACE(ending);
        LONG port = 0;
        ComPtr<IovtSmtpServer> server = StartServer(&port);
        ASSERT_TRUE(server);
        if (ending == "timeout") server->put_Timeout(1);
        Recorder recorder;
        ASSERT_EQ(recorder.Attach(server.get()), S_OK);
        // For the "Disconnect" ending this call is nested inside the one made below. It must
        // succeed and raise nothing, or the handler would call itself again and again.
        recorder.disconnected = [](ISmtpUser* u) { EXPECT_EQ(u->Disconnect(), S_OK); };
        ComPtr<ISmtpUser> user;
        // The host's reference keeps the object valid for the Disconnect below and is given back
        // before the server goes.
        recorder.connected = [&](ISmtpUser* u, SmtpActions&) { user = ComPtr<ISmtpUser>(u); };
        Client client(port);
        client.ReadReply();
        if (ending == "QUIT") client.Send("QUIT\r\n");
        if (ending == "close") client.Close();
        if (ending == "Disconnect") user->Disconnect();
        // The explicit limit leaves room for the "timeout" ending, where nothing is sent and the
        // setting of 1 has to run out first.
        ASSERT_TRUE(PumpUntil([&] { return recorder.Has("Disconnected"); }, 4000));
        // A second Disconnected might be raised later than the first, so the messages are pumped a
        // little longer before counting.
        PumpFor(20);
        EXPECT_EQ(recorder.CountOf("Disconnected"), 1u);
        EXPECT_EQ(UserCountOf(server.get()), 0);
        user.Reset();
        recorder.Detach();
    }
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
    [](const ::testing::TestParamInfo<Case>& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace ovt::test
