// The server's limits on a session: message size, recipients, failed AUTH
// exchanges and their delay, error replies and session age; the SMTPUTF8 and
// optional-AUTH settings; every accepted recipient on the message.
#include <chrono>
#include <functional>

#include "auth/base64.h"
#include "support/session_fixture.h"

namespace ovt::test {
namespace {

// Checks the server's limits through clients that connect to it, with the recorder's handlers
// acting as the host. B64 encodes the responses for AUTH PLAIN. SessionLimits directs messages to
// a file in a temporary directory and keeps the message that MailReceived saw, so a test can
// compare the reply, the events, the file and the message object. AuthThrottle builds on it with a
// limit on failed logins and a way to pipeline many of them. Settings are normally made before a
// client connects; one test changes a limit under a running session to show when it takes hold.
std::string B64(std::string_view bytes) {
    // The zeros end the text when the array is turned into a string. 381 input bytes give 508
    // characters, the most that still leaves room for a terminator; the logins here are a few
    // bytes long.
    char out[512] = {};
    auth::Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out,
                       sizeof(out));
    return out;
}

class SessionLimits : public SessionTest {
  protected:
    void SetUp() override {
        // Must run first, since the next line queries the server it sets up.
        SessionTest::SetUp();
        ASSERT_EQ(server->QueryInterface(IID_IovtSmtpServer2, server2.put_void()), S_OK);
        // Switched off so that the file holds the sent lines with nothing added, which the exact
        // comparisons with target need.
        server->put_AddFromLine(VARIANT_FALSE);
        // MailStart comes before the data phase, so the file name set here is in time for the
        // first line. A test that needs another file replaces this handler.
        recorder.mailStart = [this](ISmtpUser* u) {
            ComPtr<ISmtpMessage> m;
            u->get_Message(m.put());
            m->put_Filename(Bstr::FromUtf8(target).get());
        };
        // The reference keeps the message usable after the event, so a test can read it once the
        // reply has come. Tests that send several messages reset it in between, or they might look
        // at an old one.
        recorder.mailReceived = [this](ISmtpUser* u, SmtpActions&) { received = MessageOf(u); };
    }

    static ComPtr<ISmtpMessage2> MessageOf(ISmtpUser* user) {
        ComPtr<ISmtpMessage> m;
        user->get_Message(m.put());
        ComPtr<ISmtpMessage2> m2;
        m->QueryInterface(IID_ISmtpMessage2, m2.put_void());
        return m2;
    }
    // The text of every line of a reply after the first, one per entry.
    static bool Offers(const std::string& ehloReply, const std::string& line) {
        // The last line of a reply has a space after its code and the others a hyphen, so both are
        // tried. The closing CR LF rules out longer lines: "AUTH LOGIN" is not found in "250-AUTH
        // LOGIN PLAIN".
        return ehloReply.find("250-" + line + "\r\n") != std::string::npos ||
               ehloReply.find("250 " + line + "\r\n") != std::string::npos;
    }

    ComPtr<IovtSmtpServer2> server2;
    TempDir dir;
    // Has to stay below dir: members are initialized in the order of their declaration, and this
    // one calls dir.File.
    std::string target = dir.File("m.eml");
    ComPtr<ISmtpMessage2> received;  // the message MailReceived saw
};

TEST_F(SessionLimits, EveryDefaultLeavesEhloAsItWas) {
    auto client = Connect();
    EXPECT_EQ(client->Command("EHLO c"),
              "250-mail.test Hello c [127.0.0.1], nice to meet you\r\n250-EXPN\r\n250-HELP\r\n"
              "250-AUTH=LOGIN\r\n250-AUTH LOGIN PLAIN CRAM-MD5\r\n250-PIPELINING\r\n"
              "250 8BITMIME\r\n");
    server2->put_MaxMessageSize(1000);
    server2->put_SmtpUtf8(VARIANT_TRUE);
    auto offered = Connect();
    const std::string reply = offered->Command("EHLO c");
    EXPECT_TRUE(Offers(reply, "SIZE 1000")) << reply;
    EXPECT_TRUE(Offers(reply, "SMTPUTF8")) << reply;
    // The extra lines go in before 8BITMIME, which stays the line that ends the reply.
    EXPECT_TRUE(reply.ends_with("250 8BITMIME\r\n")) << reply;
}

TEST_F(SessionLimits, MessageSizeIsRefusedAtMailAndCutOffInTheData) {
    server2->put_MaxMessageSize(20);
    const std::string refused = "552 Message size exceeds fixed maximum message size\r\n";
    {
        auto client = ConnectAndGreet();
        EXPECT_EQ(client->Command("MAIL FROM:<s@x> SIZE=21"), refused);
        // The number is larger than 64 bits can hold and must count as over the limit instead of
        // wrapping to a small one. The keyword is in lower case to show that its case does not
        // matter.
        EXPECT_EQ(client->Command("MAIL FROM:<s@x> size=99999999999999999999999"), refused);
        EXPECT_FALSE(recorder.Has("MailFrom")) << "a refused size raises no event";
        // 20 equals the limit and passes. It also shows that the refused attempts left no sender
        // behind, since MAIL would then get 503.
        EXPECT_EQ(client->Command("MAIL FROM:<s@x> SIZE=20"), "250 <s@x> SIZE=20... sender ok\r\n");
    }
    // Each line counts with its CR LF, after its leading dot is removed.
    struct Case {
        std::string body;
        bool accepted;
    };
    // The dotted case is 22 bytes as sent: "..234567890" counts 10 + 2 and ".234567" 6 + 2, which
    // is 20 and fits. The last case must stay last, because the check after the loop reads the
    // file it leaves.
    const std::vector<Case> cases = {
        {"123456789012345678\r\n", true},             // 20 bytes: at the limit
        {"..234567890\r\n.234567\r\n", true},         // 12 + 8
        {"1234567890123456789\r\n", false},           // 21
        {"12345678\r\n12345678\r\nover\r\n", false},  // 10 + 10, then a third line
    };
    for (const Case& c : cases) {
        // Both still hold what the previous case left, and a MailReceived from that case would
        // hide a missing or an unwanted one in this.
        received.Reset();
        recorder.events.clear();
        auto client = ConnectAndGreet();
        client->Command("MAIL FROM:<s@x>");
        client->Command("RCPT TO:<r@x>");
        client->Command("DATA");
        client->Send(c.body);
        EXPECT_EQ(client->Command("."),
                  c.accepted ? "250 message accepted for delivery\r\n" : refused)
            << c.body;
        EXPECT_EQ(recorder.Has("MailReceived"), c.accepted) << c.body;
        // An accepted file may be 2 bytes longer than the limit, for the CR LF written at the end
        // of a message. The message's own size, checked below, leaves those 2 out.
        EXPECT_LE(ReadFile(target).size(), 20u + (c.accepted ? 2u : 0u)) << c.body;
        if (c.accepted) {
            LONG size = 0;
            received->get_Size(&size);
            EXPECT_EQ(size, 20) << c.body;
        }
        EXPECT_EQ(client->Command("NOOP"), "250 OK\r\n") << "the session goes on";
    }
    // What fitted stays; nothing past the limit was written.
    EXPECT_EQ(ReadFile(target), "12345678\r\n12345678\r\n");
}

TEST_F(SessionLimits, RecipientsBeyondTheLimitAreRefusedAndEveryAcceptedOneIsKept) {
    server2->put_MaxRecipients(2);
    recorder.mailTo = [](ISmtpUser*, BSTR& address, SmtpActions& action) {
        if (ToUtf8(address) == "<no@x>") action = Deny;
    };
    auto client = ConnectAndGreet();
    client->Command("MAIL FROM:<s@x>");
    EXPECT_EQ(client->Command("RCPT TO:<a@x>"), "250 <a@x>... recipient ok\r\n");
    client->Command("RCPT TO:<no@x>");  // refused ones do not count
    EXPECT_EQ(client->Command("RCPT TO:<b@x>"), "250 <b@x>... recipient ok\r\n");
    EXPECT_EQ(client->Command("RCPT TO:<c@x>"), "452 Too many recipients\r\n");
    // The three are <a@x>, <no@x> and <b@x>. The host was asked about the one it refused, but not
    // about <c@x>, which met the limit first.
    EXPECT_EQ(recorder.CountOf("MailTo"), 3u) << "no MailTo past the limit";
    client->Command("DATA");
    EXPECT_EQ(client->Command("body\r\n."), "250 message accepted for delivery\r\n");
    ASSERT_TRUE(received);
    LONG count = 0;
    received->get_RecipientCount(&count);
    ASSERT_EQ(count, 2);
    Bstr first, second, beyond;
    received->get_Recipient(0, first.put());
    received->get_Recipient(1, second.put());
    EXPECT_EQ(first.utf8(), "<a@x>");
    EXPECT_EQ(second.utf8(), "<b@x>");
    // Two recipients were kept, so index 2 is the first one outside.
    EXPECT_EQ(received->get_Recipient(2, beyond.put()), E_INVALIDARG);

    // The next message counts afresh.
    client->Command("MAIL FROM:<s@x>");
    EXPECT_EQ(client->Command("RCPT TO:<d@x>"), "250 <d@x>... recipient ok\r\n");
}

TEST_F(SessionLimits, ErrorRepliesUpToTheLimitThenTheSessionEnds) {
    server2->put_MaxErrors(3);
    auto client = ConnectAndGreet();
    // The errors are counted whatever their code: this 500 is the first, the 503 below the second,
    // and the 501 for the bare MAIL FROM the third, which reaches the limit.
    EXPECT_EQ(client->Command("BOGUS"), "500 Command unrecognized: \"BOGUS\"\r\n");
    EXPECT_EQ(client->Command("NOOP"), "250 OK\r\n");  // a good reply does not reset the count
    EXPECT_EQ(client->Command("RCPT TO:<a@x>"), "503 need MAIL before RCPT\r\n");
    // The third error and the end arrive together, and nothing after them is read.
    client->Send("MAIL FROM\r\nNOOP\r\n");
    // The error that reaches the limit still gets its own reply before the 421.
    EXPECT_EQ(client->ReadReply(), "501 syntax error in parameters scanning\r\n");
    EXPECT_EQ(client->ReadReply(), "421 Too many errors\r\n");
    EXPECT_TRUE(client->WaitClosed());
    // This one is the NOOP sent earlier; the one pipelined behind the third error raises no event.
    EXPECT_EQ(recorder.CountOf("Command NOOP"), 1u);
    EXPECT_TRUE(recorder.Has("Disconnected"));
}

TEST_F(SessionLimits, LinesThatStartWithNulCountAsErrorsWithoutAReply) {
    server2->put_MaxErrors(3);
    auto client = ConnectAndGreet();
    // The first of three errors. The line of NUL and "x" is the second and the line with NUL alone
    // the third; the two empty lines in between count for nothing.
    EXPECT_EQ(client->Command("BOGUS"), "500 Command unrecognized: \"BOGUS\"\r\n");
    // Empty lines are not errors; lines that start with NUL are, silently.
    client->Send(std::string("\r\n\r\n") + std::string(1, '\0') + "x\r\n" + "NOOP\r\n");
    EXPECT_EQ(client->ReadReply(), "250 OK\r\n");
    client->Send(std::string(1, '\0') + "\r\n" + "NOOP\r\n");
    // The third error has no reply of its own, so the 421 is the next thing to come, and the NOOP
    // behind it goes unanswered.
    EXPECT_EQ(client->ReadReply(), "421 Too many errors\r\n");
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_EQ(recorder.CountOf("Command NOOP"), 1u);

    // A flood of them reaches the limit as well.
    auto flood = ConnectAndGreet();
    std::string lines;
    for (int i = 0; i < 1000; ++i) lines += std::string(1, '\0') + "\r\n";
    flood->Send(lines);
    EXPECT_EQ(flood->ReadReply(), "421 Too many errors\r\n");
    EXPECT_TRUE(flood->WaitClosed());
}

// MaxSessionTime ends a session at its time wherever it is, within a second
// of the limit: in a data phase that goes on line by line (the message is
// discarded, an appended file cut back), in an AUTH exchange, while a failed
// AUTH's answer waits, while a deferred verdict is awaited, and idle between
// commands.
TEST_F(SessionLimits, SessionTimeEndsTheSessionWhereverItIs) {
    server2->put_MaxSessionTime(1);
    // Five seconds is far beyond the session's one, so the time limit strikes while the failed
    // AUTH's answer is still being held.
    server2->put_AuthFailureDelay(5000);
    const std::string mailbox = dir.File("mbox");
    recorder.mailStart = [&](ISmtpUser* u) {
        ComPtr<ISmtpMessage> m;
        u->get_Message(m.put());
        m->put_Filename(Bstr::FromUtf8(mailbox).get());
        m->put_FileAppend(VARIANT_TRUE);
    };
    const std::string expired = "421 Session time limit exceeded\r\n";
    ComPtr<ISmtpUser3> held;  // the user whose verdict never comes
    // Each wait brings a new session into one situation, stays there and returns what arrived. The
    // result must be the 421 alone, so replies to the commands on the way are read inside the
    // lambda.
    const struct {
        const char* where;
        std::function<std::string(Client&)> wait;  // what came until the session ended
    } cases[] = {
        {"a dripping data phase",
         [](Client& c) {
             c.Command("MAIL FROM:<s@x>");
             c.Command("RCPT TO:<r@x>");
             c.Command("DATA");
             std::string got;
             // Twenty rounds of 200 ms come to 4 seconds, well past the limit, so the loop cannot
             // run forever if the 421 fails to come. The steady lines keep the session from being
             // idle.
             for (int i = 0; i < 20 && got.empty(); ++i) {
                 c.Send(std::string(500, 'd') + "\r\n");
                 got = c.ReadFor(200);
             }
             return got;
         }},
        {"an AUTH exchange",
         [](Client& c) {
             EXPECT_EQ(c.Command("AUTH LOGIN"), "334 VXNlcm5hbWU6\r\n");
             return c.ReadReply(3000);
         }},
        {"a failed AUTH's answer held",
         [](Client& c) {
             // The length is passed because the text begins with NUL. Its password field is empty,
             // and the login fails without Authenticate being raised, as the check after the loop
             // demands.
             c.Send("AUTH PLAIN " + B64(std::string("\0no\0", 4)) + "\r\n");
             return c.ReadReply(3000);
         }},
        {"a deferred verdict that does not come",
         [&](Client& c) {
             recorder.mailFrom = [&](ISmtpUser* u, BSTR&, SmtpActions&) {
                 ComPtr<ISmtpUser3> user3;
                 ASSERT_EQ(ComPtr<ISmtpUser>(u).As(&user3), S_OK);
                 EXPECT_EQ(user3->Defer(), S_OK);
                 // Keeps the user beyond the end of its session, so that a late Complete can be
                 // tried after the loop.
                 held = user3;
             };
             c.Send("MAIL FROM:<s@x>\r\n");
             std::string got = c.ReadReply(3000);
             // Taken off again so that a MAIL in a later case would not be deferred too.
             recorder.mailFrom = nullptr;
             EXPECT_TRUE(held);
             return got;
         }},
        {"idle between commands", [](Client& c) { return c.ReadReply(3000); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        // Taken before connecting, so the session begins later than this and the lower bound of
        // 1000 ms holds however long the connecting takes. The upper bound includes that time.
        const auto start = std::chrono::steady_clock::now();
        auto client = ConnectAndGreet();
        EXPECT_EQ(c.wait(*client), expired);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(1000));
        EXPECT_LT(took, std::chrono::milliseconds(2000));
        EXPECT_TRUE(client->WaitClosed());
    }
    EXPECT_FALSE(recorder.Has("MailReceived"));
    EXPECT_FALSE(recorder.Has("Authenticate"));
    // The file did not exist before the message was appended to it, so cutting it back to where
    // the message began leaves it empty.
    EXPECT_EQ(ReadFile(mailbox), "") << "the message in progress is discarded";
    EXPECT_TRUE(FAILED(held->Complete(Allow, nullptr))) << "a verdict after the end is refused";
}

// A limit set while a session runs ends it at its next command.
TEST_F(SessionLimits, ALimitSetLaterEndsTheSessionAtItsNextCommand) {
    auto client = ConnectAndGreet();
    EXPECT_EQ(client->Command("NOOP"), "250 OK\r\n");
    server2->put_MaxSessionTime(1);
    // The time counts from the start of the session, so after 1100 ms the limit has passed. Still
    // nothing is sent, because a limit set this late is looked at only when a command comes.
    EXPECT_EQ(client->ReadFor(1100), "");
    EXPECT_EQ(client->Command("NOOP"), "421 Session time limit exceeded\r\n");
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_EQ(recorder.CountOf("Command NOOP"), 1u) << "the late command raises no event";
}

TEST_F(SessionLimits, SmtpUtf8IsRecordedOnlyWhenOfferedAndAsked) {
    struct Case {
        bool offered;
        const char* mail;
        bool recorded;
    };
    // When the extension is not offered, the keyword in MAIL is still accepted and only the flag
    // stays off. The keyword counts in either case and after another parameter.
    const Case cases[] = {
        {true, "MAIL FROM:<j\xc3\xb6rg@x> SMTPUTF8", true},
        {true, "MAIL FROM:<j\xc3\xb6rg@x> BODY=8BITMIME smtputf8", true},
        {true, "MAIL FROM:<a@x>", false},
        {false, "MAIL FROM:<a@x> SMTPUTF8", false},
    };
    for (const Case& c : cases) {
        server2->put_SmtpUtf8(c.offered ? VARIANT_TRUE : VARIANT_FALSE);
        received.Reset();
        auto client = ConnectAndGreet();
        EXPECT_TRUE(client->Command(c.mail).starts_with("250 ")) << c.mail;
        client->Command("RCPT TO:<r\xc3\xa9@x>");
        client->Command("DATA");
        EXPECT_EQ(client->Command("x\r\n."), "250 message accepted for delivery\r\n");
        ASSERT_TRUE(received) << c.mail;
        // Starts as true, so that a getter that stored nothing would fail the cases that expect
        // false.
        VARIANT_BOOL flag = VARIANT_TRUE;
        received->get_SmtpUtf8(&flag);
        EXPECT_EQ(flag != VARIANT_FALSE, c.recorded) << c.mail;
        Bstr recipient;
        received->get_Recipient(0, recipient.put());
        // The UTF-8 recipient comes back unchanged in each case, also where SMTPUTF8 was not
        // offered or not asked for.
        EXPECT_EQ(recipient.utf8(), "<r\xc3\xa9@x>");
    }
}

TEST_F(SessionLimits, AuthOptionalOffersTheMechanismsWithoutDemandingThem) {
    server->put_Authentication(AuthLogin);
    // A required login would get MAIL a 530. This setting lifts that demand and keeps the offer,
    // so the MAIL at the end passes without any AUTH.
    server2->put_AuthOptional(VARIANT_TRUE);
    auto client = Connect();
    const std::string ehlo = client->Command("EHLO c");
    EXPECT_TRUE(Offers(ehlo, "AUTH LOGIN")) << ehlo;
    // Making AUTH optional does not widen the choice: PLAIN is outside what AuthLogin allows and
    // stays refused.
    EXPECT_EQ(client->Command("AUTH PLAIN " + B64(std::string("\0u\0p", 4))),
              "504 Unrecognized authentication type\r\n");
    EXPECT_EQ(client->Command("MAIL FROM:<a@x>"), "250 <a@x>... sender ok\r\n");
}

// Three failed logins end a session here, and MAIL does not demand a login. Unless a test sets
// recorder.authenticate, every login is denied, which the tests with wrong passwords count on.
class AuthThrottle : public SessionLimits {
  protected:
    void SetUp() override {
        SessionLimits::SetUp();
        server->put_Authentication(AuthNone);
        server2->put_MaxAuthFailures(3);
    }
    // One client pipelines many wrong AUTH lines at once.
    static std::string WrongAuthLines(int n) {
        // 11 is NUL, "user", NUL and "wrong" (1 + 4 + 1 + 5). Without the length the string would
        // stop at the first NUL and be empty.
        const std::string line = "AUTH PLAIN " + B64(std::string("\0user\0wrong", 11)) + "\r\n";
        std::string all;
        for (int i = 0; i < n; ++i) all += line;
        return all;
    }
};

TEST_F(AuthThrottle, PipelinedFailuresReachTheHostOnlyUpToTheLimit) {
    // With 0 the failures are answered at once; with 150 each answer is held and the lines behind
    // it wait. The replies and the number of events must be the same both ways.
    for (LONG delay : {0, 150}) {
        server2->put_AuthFailureDelay(delay);
        recorder.events.clear();
        auto client = ConnectAndGreet();
        client->Send(WrongAuthLines(1000));
        std::string replies;
        // Gathers the replies in short reads until the 421 shows up, and gives up after five
        // seconds.
        ASSERT_TRUE(PumpUntil(
            [&] {
                replies += client->ReadFor(10);
                return replies.find("421 ") != std::string::npos;
            },
            5000))
            << "delay " << delay;
        EXPECT_EQ(replies,
                  "535 Authentication failed\r\n535 Authentication failed\r\n"
                  "535 Authentication failed\r\n421 Too many authentication failures\r\n")
            << "delay " << delay;
        EXPECT_TRUE(client->WaitClosed());
        // Of the 1000 lines sent, three reach the host; those behind them are dropped with the
        // session.
        EXPECT_EQ(recorder.CountOf("Authenticate"), 3u) << "delay " << delay;
    }
}

TEST_F(AuthThrottle, OthersAreServedWhileAFailureWaits) {
    server2->put_AuthFailureDelay(400);
    auto attacker = ConnectAndGreet();
    attacker->Send(WrongAuthLines(1000));
    ASSERT_TRUE(PumpUntil([&] { return recorder.Has("Authenticate"); }));
    // Connected while the failure is still being held. The test reads the 220 itself, as proof
    // that a new connection is taken on during the wait.
    auto other = std::make_unique<Client>(port);
    EXPECT_TRUE(other->ReadReply().starts_with("220 "));
    EXPECT_EQ(other->Command("NOOP"), "250 OK\r\n");
    // The first failure is still unanswered, and its further lines unread.
    EXPECT_EQ(recorder.CountOf("Authenticate"), 1u);
    EXPECT_EQ(attacker->ReadFor(20), "");
    // Three failures held for 400 ms each take about 1.2 seconds, so the wait is allowed five.
    EXPECT_TRUE(attacker->WaitClosed(5000));
    EXPECT_EQ(recorder.CountOf("Authenticate"), 3u);
}

TEST_F(AuthThrottle, ASuccessAfterAFailureStillWorks) {
    // 0 means no limit: the session must go on after its failure.
    server2->put_MaxAuthFailures(0);
    server2->put_AuthFailureDelay(100);
    recorder.authenticate = [](ISmtpUser*, BSTR, BSTR password, SmtpAuthentications,
                               SmtpActions& action) {
        // For another password the action stays as it came, which the 535 below shows to be a
        // denial.
        if (ToUtf8(password) == "right") action = Allow;
    };
    auto client = ConnectAndGreet();
    // The lines after the failure wait for its answer, then run in order.
    client->Send(WrongAuthLines(1) + "AUTH PLAIN " + B64(std::string("\0user\0right", 11)) +
                 "\r\nNOOP\r\n");
    EXPECT_EQ(client->ReadReply(), "535 Authentication failed\r\n");
    EXPECT_EQ(client->ReadReply(), "235 Authentication successful\r\n");
    EXPECT_EQ(client->ReadReply(), "250 OK\r\n");
}

}  // namespace
}  // namespace ovt::test
