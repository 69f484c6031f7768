// The host's own reply to a command (ISmtpUser2::Reply): its lines, the
// events it may be set in, and what a refusing reply leaves unchanged.
#include "smtp/host_reply.h"
#include "smtp/mail_parameters.h"
#include "support/session_fixture.h"

namespace ovt::test {
namespace {

// The code comes from the start of the first line and is put before every line, with "-" after it
// on all but the last and a space on the last. CR LF, a bare CR and a bare LF each end a line, and
// a break at the very end adds no empty line.
TEST(HostReplyText, LinesGetTheCodeWithContinuationMarks) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"451 4.3.0 Mailbox temporarily unavailable",
         "451 4.3.0 Mailbox temporarily unavailable\r\n"},
        {"250 done\r\n", "250 done\r\n"},
        {"250", "250\r\n"},
        {"250 first\r\nsecond\r\nthird", "250-first\r\n250-second\r\n250 third\r\n"},
        {"250-first\r\n250 second", "250-first\r\n250 second\r\n"},
        {"550 a\nb\rc", "550-a\r\n550-b\r\n550 c\r\n"},
        {"220 a\r\n\r\nb", "220-a\r\n220-\r\n220 b\r\n"},
        {"250 x\r\n451 other code stays text", "250-x\r\n250 451 other code stays text\r\n"},
    };
    // "250-first\r\n250 second" comes out with its codes not doubled, because the second line
    // already begins with the reply's own code. "451 other code stays text" under a 250 differs
    // from it, so it is kept as text and gets 250 in front.
    for (const auto& [text, bytes] : cases) EXPECT_EQ(smtp::FormatHostReply(text), bytes) << text;
}

// Parameters are looked for behind the address: after the closing bracket if there is one, else
// after the first space. That is why "<SIZE=5@b>" declares no size.
TEST(MailParameterText, SizeAndSmtpUtf8AfterTheAddress) {
    struct Case {
        std::string address;
        bool hasSize;
        uint64_t size;
        bool smtpUtf8;
    };
    // Names match in either case but as a whole, so XSIZE is not SIZE, and SMTPUTF8 with a value
    // does not count. A size needs digits to its end: "12x" and an empty value leave hasSize
    // false. A number too large for 64 bits is still a size and becomes UINT64_MAX instead of
    // wrapping round to a small one.
    const std::vector<Case> cases = {
        {"<a@b>", false, 0, false},
        {"<a@b> SIZE=123", true, 123, false},
        {"<a@b>  size=7   SMTPUTF8 BODY=8BITMIME", true, 7, true},
        {"<a b@c> SIZE=5", true, 5, false},  // a space inside the brackets is not a separator
        {"a@b SIZE=9", true, 9, false},
        {"<a@b> SIZE=12x", false, 0, false},
        {"<a@b> SIZE=", false, 0, false},
        {"<a@b> SIZE=99999999999999999999999", true, UINT64_MAX, false},
        {"<a@b> XSIZE=5 SMTPUTF8=no", false, 0, false},
        {"<SIZE=5@b>", false, 0, false},
    };
    for (const Case& c : cases) {
        const smtp::MailParameters p = smtp::ParseMailParameters(c.address);
        EXPECT_EQ(p.hasSize, c.hasSize) << c.address;
        EXPECT_EQ(p.size, c.size) << c.address;
        EXPECT_EQ(p.smtpUtf8, c.smtpUtf8) << c.address;
    }
}

// Called from inside an event, for the user that event is about. It returns void because the
// ASSERT macros need that; a failed one leaves this helper but not the handler that called it. The
// string made from `text` lives until put_Reply returns.
void SetReply(ISmtpUser* user, const char* text) {
    ComPtr<ISmtpUser2> user2;
    ASSERT_EQ(user->QueryInterface(IID_ISmtpUser2, user2.put_void()), S_OK);
    ASSERT_EQ(user2->put_Reply(Bstr::FromUtf8(text).get()), S_OK);
}

class HostReply : public SessionTest {
  protected:
    // The base class goes first, because `server` is used right after it. AuthNone lets the tests
    // send MAIL without logging in.
    void SetUp() override {
        SessionTest::SetUp();
        server->put_Authentication(AuthNone);
        server->put_AddFromLine(VARIANT_FALSE);
    }
};

// One client per row: the lines in `before` bring the session to the point where `command` raises
// `event`, the handler sets the reply there, and that reply must be all the client gets for the
// command.
TEST_F(HostReply, ReplacesTheReplyOfTheEventsCommand) {
    struct Case {
        const char* event;
        std::vector<std::string> before;  // commands that lead to the one answered
        std::string command;
    };
    const std::vector<Case> cases = {
        {"Command", {}, "NOOP"},
        {"Command", {}, "BOGUS"},
        {"MailFrom", {}, "MAIL FROM:<a@x>"},
        {"MailTo", {"MAIL FROM:<a@x>"}, "RCPT TO:<b@x>"},
        {"VerifyAddress", {}, "VRFY someone"},
        {"MailReset", {}, "RSET"},
        {"MailStart", {"MAIL FROM:<a@x>", "RCPT TO:<b@x>"}, "DATA"},
        {"MailReceived", {"MAIL FROM:<a@x>", "RCPT TO:<b@x>", "DATA"}, "body\r\n."},
        {"Authenticate", {}, "AUTH PLAIN AHUAcA=="},
    };
    // The second line carries no code; the formatting adds it, as `sent` shows. Being a 452, the
    // reply also refuses: after DATA the session stays out of the data phase, so the NOOP that
    // follows is answered as a command.
    const char* custom = "452 4.3.1 host says\r\nsecond line";
    const std::string sent = "452-4.3.1 host says\r\n452 second line\r\n";
    // Names the event that may set the reply, and is empty while none should. Command is raised
    // for every line, so a reply set without this check would also replace those of the lines
    // leading up.
    std::string armed;
    auto setIf = [&](const char* event, ISmtpUser* user) {
        if (armed == event) SetReply(user, custom);
    };
    recorder.command = [&](ISmtpUser* u, BSTR&) { setIf("Command", u); };
    recorder.mailFrom = [&](ISmtpUser* u, BSTR&, SmtpActions&) { setIf("MailFrom", u); };
    recorder.mailTo = [&](ISmtpUser* u, BSTR&, SmtpActions&) { setIf("MailTo", u); };
    recorder.verifyAddress = [&](ISmtpUser* u, BSTR, VARIANT&) { setIf("VerifyAddress", u); };
    recorder.mailReset = [&](ISmtpUser* u) { setIf("MailReset", u); };
    recorder.mailStart = [&](ISmtpUser* u) { setIf("MailStart", u); };
    recorder.mailReceived = [&](ISmtpUser* u, SmtpActions&) { setIf("MailReceived", u); };
    recorder.authenticate = [&](ISmtpUser* u, BSTR, BSTR, SmtpAuthentications, SmtpActions&) {
        setIf("Authenticate", u);
    };
    for (const Case& c : cases) {
        armed.clear();
        auto client = ConnectAndGreet();
        for (const std::string& line : c.before) client->Command(line);
        // Armed after the lead-up lines, and cleared before the NOOP, whose own Command event
        // would otherwise set the reply again.
        armed = c.event;
        EXPECT_EQ(client->Command(c.command), sent) << c.event << " " << c.command;
        armed.clear();
        // The reply was for that command only; the session goes on.
        EXPECT_EQ(client->Command("NOOP"), "250 OK\r\n") << c.event;
    }
}

TEST_F(HostReply, DenyWithATemporaryReplySaysTryLater) {
    // Deny alone would be answered with a 550, which tells the client to give up; the host's 451
    // takes its place, and the message is still not accepted.
    recorder.mailReceived = [](ISmtpUser* u, SmtpActions& action) {
        action = Deny;
        SetReply(u, "451 4.3.0 Mailbox temporarily unavailable");
    };
    auto client = ConnectAndGreet();
    client->Command("MAIL FROM:<a@x>");
    client->Command("RCPT TO:<b@x>");
    client->Command("DATA");
    EXPECT_EQ(client->Command("body\r\n."), "451 4.3.0 Mailbox temporarily unavailable\r\n");
    // Had the sender survived the refusal, this second MAIL would be answered with 503 "sender
    // already specified".
    EXPECT_EQ(client->Command("MAIL FROM:<a@x>"), "250 <a@x>... sender ok\r\n")
        << "the transaction was reset";
}

TEST_F(HostReply, ARefusingReplyChangesNothingWhateverTheAction) {
    // Left at Allow, but the host's reply refuses: the command does not take effect.
    std::string refuse;
    // Refuses the one line named in `refuse`; the action is not touched, so the refusal rests on
    // the reply's code alone.
    recorder.command = [&](ISmtpUser* u, BSTR& line) {
        if (ToUtf8(line) == refuse) SetReply(u, "554 not from you");
    };
    // No greeting is sent for the client here, as EHLO is itself the first step to be refused.
    auto client = Connect();
    // The order matters: each step is sent twice, first refused and then let through, and the
    // accepted one sets up the next. If the refused MAIL had stored its sender, the second would
    // get 503 and not 250.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"EHLO c", "250-"},  // refused first, so a second EHLO is no duplicate
        {"MAIL FROM:<a@x>", "250 "},
        {"RCPT TO:<b@x>", "250 "},
        {"DATA", "354 "},        // not in the data phase after the refusal
        {"AUTH LOGIN", "334 "},  // the refused exchange never started
    };
    for (const auto& [line, thenReply] : steps) {
        refuse = line;
        EXPECT_EQ(client->Command(line), "554 not from you\r\n") << line;
        refuse.clear();
        EXPECT_TRUE(client->Command(line).starts_with(thenReply)) << line;
        // The accepted DATA has opened the data phase, which must be closed before the next step,
        // or AUTH LOGIN would be taken as body text.
        if (line == "DATA") {
            EXPECT_EQ(client->Command("x\r\n."), "250 message accepted for delivery\r\n");
        }
    }
    // One for the refused DATA and one for the accepted: a refusing reply set in Command does not
    // keep the command's own event from being raised.
    EXPECT_EQ(recorder.CountOf("MailStart"), 2u);
}

TEST_F(HostReply, InConnectingItReplacesTheGreetingOrPrecedesTheClose) {
    // The handler reads this variable through its reference, so changing it between the two
    // clients changes what the next one meets.
    SmtpActions answer = Allow;
    recorder.connecting = [&](ISmtpUser* u, SmtpActions& action) {
        SetReply(u, answer == Allow ? "220 welcome\r\nto the test" : "554 5.7.1 go away");
        action = answer;
    };
    {
        Client client(port);
        EXPECT_EQ(client.ReadReply(), "220-welcome\r\n220 to the test\r\n");
        EXPECT_EQ(client.Command("NOOP"), "250 OK\r\n");
    }
    answer = Deny;
    Client refused(port);
    EXPECT_EQ(refused.ReadReply(), "554 5.7.1 go away\r\n");
    EXPECT_TRUE(refused.WaitClosed());
    // The refused client gets the host's line and the close, but does not count as connected.
    EXPECT_EQ(recorder.CountOf("Connected"), 1u);
}

TEST_F(HostReply, ASuppressedCommandIsAnsweredByTheHostsReply) {
    // Both steps are needed: the reply gives the client its answer, and emptying the line keeps
    // the component from handling XHOST, a verb it does not know and would answer with 500.
    recorder.command = [](ISmtpUser* u, BSTR& line) {
        if (ToUtf8(line) != "XHOST") return;
        SetReply(u, "250 handled by the host");
        SetText(line, "");
    };
    auto client = ConnectAndGreet();
    EXPECT_EQ(client->Command("XHOST"), "250 handled by the host\r\n");
    EXPECT_EQ(client->Command("NOOP"), "250 OK\r\n");
}

}  // namespace
}  // namespace ovt::test
