// Admitting clients and the session's frame: the command table, the Command
// event, QUIT, the idle time-out and the order of a session's events.
#include "support/session_fixture.h"

namespace ovt::test {
namespace {

using Dispatcher = SessionTest;

TEST_F(Dispatcher, GreetingUsesTheGreetingCurrentAtAccept) {
    auto first = Connect();
    EXPECT_EQ(greeting, "220 Orvanta! COM Smtp server version 1.2.0.0 ready.\r\n");
    server->put_GreetingMessage(Bstr(u"changed").get());
    auto second = Connect();
    EXPECT_EQ(greeting, "220 changed ready.\r\n");
}

TEST_F(Dispatcher, ABurstLargerThanOneNotificationTakesIsServedWhole) {
    // All connect before the server runs: one accept notification takes a
    // bounded share of the backlog, and the rest must still come.
    constexpr int kClients = 150;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(port));
    for (int i = 0; i < kClients; ++i) {
        ASSERT_EQ(clients[i]->ReadReply().substr(0, 4), "220 ") << "client " << i;
    }
    EXPECT_EQ(UserCount(), kClients);
    EXPECT_EQ(recorder.CountOf("Connecting"), static_cast<size_t>(kClients));
}

TEST_F(Dispatcher, DenyInConnectingClosesWithoutAByteAndListsNoUser) {
    recorder.connecting = [](ISmtpUser*, SmtpActions& a) { a = Deny; };
    Client client(port);
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(client.ReadFor(50), "");
    EXPECT_EQ(UserCount(), 0);
    EXPECT_FALSE(recorder.Has("Connected"));
    EXPECT_FALSE(recorder.Has("Disconnected"));
}

TEST_F(Dispatcher, AnyNonZeroActionAdmitsAndConnectedSeesTheUserListed) {
    SHORT indexInConnected = -1, countInConnected = -1;
    HRESULT indexInConnecting = S_OK;
    recorder.connecting = [&](ISmtpUser* u, SmtpActions& a) {
        SHORT i = 0;
        indexInConnecting = u->get_Index(&i);
        a = static_cast<SmtpActions>(7);
    };
    recorder.connected = [&](ISmtpUser* u, SmtpActions&) {
        u->get_Index(&indexInConnected);
        countInConnected = UserCount();
    };
    auto client = Connect();
    EXPECT_EQ(greeting.substr(0, 4), "220 ");
    EXPECT_EQ(indexInConnecting, E_INVALIDARG);
    EXPECT_EQ(indexInConnected, 0);
    EXPECT_EQ(countInConnected, 1);
    // The user that events pass is the one Item gives.
    ComPtr<ISmtpUser> listed = FirstUser();
    Bstr host;
    listed->get_Hostname(host.put());
    EXPECT_EQ(host.utf8(), "127.0.0.1");
}

TEST_F(Dispatcher, VerbsInAnyCaseAndTheUnknownVerbReply) {
    auto client = Connect();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"noop", "250 OK\r\n"},
        {"NoOp with args", "250 OK\r\n"},
        {"FOO bar", "500 Command unrecognized: \"FOO\"\r\n"},
        {"foo", "500 Command unrecognized: \"FOO\"\r\n"},
        {" NOOP", "500 Command unrecognized: \"\"\r\n"},
        {"HELO\tname", "500 Command unrecognized: \"HELO\tNAME\"\r\n"},
    };
    for (const auto& [line, reply] : cases) EXPECT_EQ(client->Command(line), reply) << line;
}

TEST_F(Dispatcher, RepliesAreTheSameWithOrWithoutACommandSink) {
    // Without a sink the line is not converted for the event; the handlers
    // must still see it as it would have come back from one.
    const std::vector<std::string> lines = {
        "EHLO client.test",
        "f\xc3\xa9o bar",
        "\xff\xfe x",
        "MAIL FROM:<j\xc3\xb6rg@x.test>",
        "RCPT TO:<\xc3\xa5@y.test>",
        "RSET",
        "NOOP",
    };
    auto run = [&] {
        std::vector<std::string> replies;
        auto client = Connect();
        for (const std::string& line : lines) replies.push_back(client->Command(line));
        return replies;
    };
    const std::vector<std::string> watched = run();
    recorder.Detach();
    const std::vector<std::string> unwatched = run();
    EXPECT_EQ(watched, unwatched);
    ASSERT_EQ(unwatched.size(), lines.size());
    EXPECT_EQ(unwatched[1], "500 Command unrecognized: \"F\xc3\xa9O\"\r\n");
    EXPECT_EQ(unwatched[2], "500 Command unrecognized: \"\xef\xbf\xbd\xef\xbf\xbd\"\r\n");
}

TEST_F(Dispatcher, EmptyLineGetsNoReplyAndNoEvent) {
    auto client = Connect();
    const size_t before = recorder.CountOf("Command");
    client->Send("\r\n\r\nNOOP\r\n");
    EXPECT_EQ(client->ReadReply(), "250 OK\r\n");
    EXPECT_EQ(recorder.CountOf("Command"), before + 1);
}

TEST_F(Dispatcher, HostRewritesOrSuppressesCommands) {
    recorder.command = [](ISmtpUser*, BSTR& c) {
        const std::string text = ToUtf8(c);
        if (text == "HELP") SetText(c, "QUIT");
        if (text == "SECRET") SetText(c, "");
        if (text == "anything") SetText(c, "NOOP");
        if (text == "NOOQ") c[3] = u'P';  // changed in place, same length
    };
    auto client = Connect();
    EXPECT_EQ(client->Command("anything"), "250 OK\r\n");
    EXPECT_EQ(client->Command("NOOQ"), "250 OK\r\n");
    client->Send("SECRET\r\nNOOP\r\n");
    EXPECT_EQ(client->ReadReply(), "250 OK\r\n") << "the suppressed line got no reply";
    EXPECT_EQ(client->Command("HELP"),
              "221 Orvanta! COM Smtp server version 1.2.0.0 closing connection\r\n");
    EXPECT_TRUE(client->WaitClosed());
}

TEST_F(Dispatcher, ARewrittenCommandStartingWithNulIsNotEmpty) {
    TempDir dir;
    recorder.command = [](ISmtpUser*, BSTR& c) {
        const std::string text = ToUtf8(c);
        if (text == "X" || text == ".") {
            SysFreeString(c);
            c = SysAllocStringLen(u"\0NOOP", 5);
        }
    };
    recorder.mailStart = [&](ISmtpUser* u) {
        ComPtr<ISmtpMessage> m;
        u->get_Message(m.put());
        m->put_Filename(Bstr::FromUtf8(dir.File("m.eml")).get());
    };
    auto client = Connect();
    EXPECT_EQ(client->Command("X"), "500 Command unrecognized: \"\"\r\n");
    client->Command("MAIL FROM:<a@b>");
    client->Command("RCPT TO:<c@d>");
    client->Command("DATA");
    EXPECT_EQ(client->Command("body\r\n."), "250 message accepted for delivery\r\n");
    EXPECT_EQ(recorder.CountOf("MailReceived"), 1u);
}

TEST_F(Dispatcher, QuitAndNoopInOneReadAnswerOnlyQuit) {
    server->put_GoodbyeMessage(Bstr(u"bye").get());
    auto client = Connect();
    client->Send("QUIT\r\nNOOP\r\n");
    EXPECT_EQ(client->ReadReply(), "221 bye closing connection\r\n");
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_EQ(client->ReadFor(20), "");
    EXPECT_EQ(recorder.CountOf("Disconnected"), 1u);
    EXPECT_EQ(UserCount(), 0);
}

TEST_F(Dispatcher, QuitWithAnEmptyGoodbyeHasTwoSpaces) {
    server->put_GoodbyeMessage(Bstr(u"").get());
    auto client = Connect();
    EXPECT_EQ(client->Command("QUIT"), "221  closing connection\r\n");
}

TEST_F(Dispatcher, IdleTimeOutSendsTheTimeoutLineAndEndsTheSession) {
    server->put_Timeout(1);
    auto client = Connect();
    EXPECT_EQ(client->ReadReply(4000), "421 timeout value exceeded... bye...\r\n");
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_EQ(recorder.CountOf("Disconnected"), 1u);
}

TEST_F(Dispatcher, EachCommandRestartsTheIdleTimeOut) {
    // Commands 0.6 s apart for longer than the time-out keep the session; the
    // time-out then counts from the last one.
    server->put_Timeout(1);
    auto client = Connect();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(client->ReadFor(600), "") << "command " << i;
        EXPECT_EQ(client->Command("NOOP"), "250 OK\r\n") << "command " << i;
    }
    EXPECT_EQ(client->ReadReply(4000), "421 timeout value exceeded... bye...\r\n");
    EXPECT_TRUE(client->WaitClosed());
}

TEST_F(Dispatcher, TimeoutOfZeroTurnsTheTimeOutOff) {
    server->put_Timeout(0);
    auto client = Connect();
    EXPECT_EQ(client->ReadFor(1300), "");
    EXPECT_EQ(client->Command("NOOP"), "250 OK\r\n");
}

TEST_F(Dispatcher, ClientClosingEndsTheSessionWithoutAReply) {
    auto client = Connect();
    client->Close();
    EXPECT_TRUE(PumpUntil([&] { return recorder.Has("Disconnected"); }));
    EXPECT_EQ(UserCount(), 0);
}

TEST_F(Dispatcher, EventsOfAWholeSessionComeInOrder) {
    TempDir dir;
    recorder.mailStart = [&](ISmtpUser* u) {
        ComPtr<ISmtpMessage> m;
        u->get_Message(m.put());
        m->put_Filename(Bstr::FromUtf8(dir.File("m.eml")).get());
    };
    auto client = Connect();
    client->Command("HELO client");
    client->Command("MAIL FROM:<a@b>");
    client->Command("RCPT TO:<c@d>");
    client->Command("DATA");
    client->Command("hello\r\n.");
    client->Command("RSET");
    client->Command("QUIT");
    client->WaitClosed();
    const std::vector<std::string> expected = {
        "Connecting",
        "Connected",
        "StateChange 2 1",
        "Command HELO client",
        "Command MAIL FROM:<a@b>",
        "MailFrom <a@b>",
        "Command RCPT TO:<c@d>",
        "MailTo <c@d>",
        "Command DATA",
        "MailStart",
        "StateChange 3 2",
        "Command .",
        "MailReceived",
        "Command RSET",
        "MailReset",
        "Command QUIT",
        "Disconnected",
    };
    EXPECT_EQ(recorder.events, expected);
}

}  // namespace
}  // namespace ovt::test
