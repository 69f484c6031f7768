// Verdicts a host gives later: inside an event it calls ISmtpUser3::Defer,
// and later Complete, on the loop's thread or on another one. Meanwhile the
// session answers nothing and handles no further line; the client's leaving,
// Stop and the pending time-out end the wait; a second Complete, or one for
// a session that is gone, fails without harm.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/smtp_test_support.h"

namespace ovt::test {
namespace {

enum class Event { Connecting, MailFrom, MailTo, Authenticate, VerifyAddress, MailReceived };

// A started server whose sink defers every event of one kind and keeps the
// user for the test to complete.
class DeferringHost {
  public:
    explicit DeferringHost(Event deferred) : deferred_(deferred) {
        server_ = StartServer(&port_);
        if (!server_ || server_.As(&server3_) != S_OK) return;
        auto defer = [this](ISmtpUser* user) {
            ComPtr<ISmtpUser3> user3;
            if (ComPtr<ISmtpUser>(user).As(&user3) != S_OK) return;
            deferResult = user3->Defer();
            if (deferResult == S_OK) held = user3;
        };
        auto verdict = [this, defer](Event e, ISmtpUser* user) {
            if (e == deferred_) defer(user);
        };
        sink.connecting = [=](ISmtpUser* u, SmtpActions&) { verdict(Event::Connecting, u); };
        sink.mailFrom = [=](ISmtpUser* u, BSTR&, SmtpActions&) { verdict(Event::MailFrom, u); };
        sink.mailTo = [=](ISmtpUser* u, BSTR&, SmtpActions&) { verdict(Event::MailTo, u); };
        sink.authenticate = [=](ISmtpUser* u, BSTR, BSTR, SmtpAuthentications, SmtpActions&) {
            verdict(Event::Authenticate, u);
        };
        sink.verifyAddress = [=](ISmtpUser* u, BSTR, VARIANT&) {
            verdict(Event::VerifyAddress, u);
        };
        sink.mailReceived = [=](ISmtpUser* u, SmtpActions&) { verdict(Event::MailReceived, u); };
        sink.Attach(server_.get());
    }
    ~DeferringHost() {
        held.Reset();
        sink.Detach();
        if (server_) server_->Stop();
    }
    bool ok() const { return static_cast<bool>(server3_); }
    LONG port() const { return port_; }
    IovtSmtpServer3* server() const { return server3_.get(); }

    Recorder sink;
    HRESULT deferResult = E_FAIL;
    ComPtr<ISmtpUser3> held;  // the user whose verdict is pending

  private:
    Event deferred_;
    ComPtr<IovtSmtpServer> server_;
    ComPtr<IovtSmtpServer3> server3_;
    LONG port_ = 0;
};

enum class Where { LoopThread, OtherThread };

// Completes the held user's verdict and lets go of it on the chosen thread.
HRESULT CompleteOn(Where where, ComPtr<ISmtpUser3>& user, SmtpActions verdict,
                   const char16_t* reply = nullptr) {
    const Bstr text = reply != nullptr ? Bstr(reply) : Bstr();
    HRESULT hr = E_FAIL;
    if (where == Where::LoopThread) {
        hr = user->Complete(verdict, text.get());
        user.Reset();
    } else {
        std::thread([&, held = std::move(user)]() mutable {
            hr = held->Complete(verdict, text.get());
            held.Reset();
        }).join();
    }
    return hr;
}

// The lines a client sends before the one whose event is deferred, and that
// line (empty for Connecting: the connection itself).
struct Dialog {
    Event event;
    const char* name;
    std::vector<std::string> before;
    std::string line;
    const char* allowed;  // the start of the reply to Allow
    const char* denied;   // and to Deny
};

const Dialog kDialogs[] = {
    {Event::Connecting, "Connecting", {}, "", "220 ", ""},
    {Event::MailFrom, "MailFrom", {"EHLO c.test"}, "MAIL FROM:<a@b.test>", "250 ", "451 "},
    {Event::MailTo,
     "MailTo",
     {"EHLO c.test", "MAIL FROM:<a@b.test>"},
     "RCPT TO:<c@d.test>",
     "250 ",
     "550 "},
    // "\0alice\0secret"
    {Event::Authenticate,
     "Authenticate",
     {"EHLO c.test"},
     "AUTH PLAIN AGFsaWNlAHNlY3JldA==",
     "235 ",
     "535 "},
    {Event::VerifyAddress, "VRFY", {"EHLO c.test"}, "VRFY alice", "250 alice", "550 "},
    // EXPN asks the host through VerifyAddress as well.
    {Event::VerifyAddress, "EXPN", {"EHLO c.test"}, "EXPN staff", "250 staff", "550 "},
    {Event::MailReceived,
     "MailReceived",
     {"EHLO c.test", "MAIL FROM:<a@b.test>", "RCPT TO:<c@d.test>", "DATA",
      "Subject: deferred\r\n\r\nbody\r\n"},
     ".",
     "250 ",
     "550 "},
};

// The client up to the deferred event: connected, the lines before sent and
// answered, the deferred line sent.
void DriveToEvent(Client& client, const Dialog& d) {
    if (d.event != Event::Connecting) {
        ASSERT_EQ(client.ReadReply().substr(0, 4), "220 ");
    }
    for (const std::string& line : d.before) {
        if (line.find("\r\n") != std::string::npos) {
            client.Send(line);  // message lines: no reply
        } else {
            client.Command(line);
        }
    }
    if (!d.line.empty()) client.Send(d.line + "\r\n");
}

TEST(DeferredVerdicts, EveryEventKindWaitsForItsCompletionOnEitherThread) {
    struct Verdict {
        SmtpActions action;
        const char16_t* reply;
    };
    const Verdict verdicts[] = {{Allow, nullptr}, {Deny, nullptr}, {Deny, u"452 4.3.1 not now"}};
    for (const Dialog& d : kDialogs) {
        for (const Where where : {Where::LoopThread, Where::OtherThread}) {
            for (const Verdict& v : verdicts) {
                SCOPED_TRACE(std::string(d.name) +
                             (where == Where::LoopThread ? ", on the loop's thread"
                                                         : ", from another thread") +
                             (v.action == Allow ? ", Allow" : ", Deny") +
                             (v.reply != nullptr ? " with a reply" : ""));
                DeferringHost host(d.event);
                ASSERT_TRUE(host.ok());
                Client client(host.port());
                DriveToEvent(client, d);
                ASSERT_TRUE(PumpUntil([&] { return static_cast<bool>(host.held); }));
                EXPECT_EQ(host.deferResult, S_OK);
                // Nothing is answered while the verdict is pending.
                EXPECT_EQ(client.ReadFor(50), "");

                EXPECT_EQ(CompleteOn(where, host.held, v.action, v.reply), S_OK);
                const std::string reply = client.ReadReply();
                if (v.reply != nullptr) {
                    EXPECT_EQ(reply, "452 4.3.1 not now\r\n");
                } else if (v.action == Allow) {
                    EXPECT_EQ(reply.substr(0, std::string(d.allowed).size()), d.allowed) << reply;
                } else if (d.event != Event::Connecting) {
                    EXPECT_EQ(reply.substr(0, 4), d.denied) << reply;
                }
                if (d.event == Event::Connecting && v.action == Deny) {
                    // Refused: closed, never listed, no Disconnected.
                    EXPECT_TRUE(client.WaitClosed());
                    EXPECT_FALSE(host.sink.Has("Connected"));
                    EXPECT_FALSE(host.sink.Has("Disconnected"));
                    continue;
                }
                // The session goes on.
                EXPECT_EQ(client.Command("NOOP").substr(0, 4), "250 ");
            }
        }
    }
}

TEST(DeferredVerdicts, PipelinedLinesWaitAndAreAnsweredInOrderAfterTheVerdict) {
    struct Case {
        const char* what;
        Event deferred;
        std::string before;    // sent and answered first
        std::string pipeline;  // one write: the deferred line and those after it
        std::vector<const char*> replies;
        const char* laterEvent;  // an event of a line after the deferred one
    };
    const Case cases[] = {
        {"MAIL, RCPT and NOOP behind a deferred MAIL",
         Event::MailFrom,
         "EHLO c.test\r\n",
         "MAIL FROM:<a@b.test>\r\nRCPT TO:<c@d.test>\r\nNOOP\r\n",
         {"250 ", "250 ", "250 "},
         "MailTo"},
        {"a MAIL behind the end of data whose MailReceived is deferred",
         Event::MailReceived,
         "EHLO c.test\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<c@d.test>\r\nDATA\r\n",
         "Subject: one\r\n\r\nbody\r\n.\r\nMAIL FROM:<e@f.test>\r\nQUIT\r\n",
         {"250 ", "250 ", "221 "},
         "MailFrom"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeferringHost host(c.deferred);
        ASSERT_TRUE(host.ok());
        Client client(host.port());
        ASSERT_EQ(client.ReadReply().substr(0, 4), "220 ");
        client.Send(c.before);
        for (size_t i = 0;
             i < static_cast<size_t>(std::count(c.before.begin(), c.before.end(), '\n')); ++i) {
            client.ReadReply();
        }
        const size_t laterBefore = host.sink.CountOf(c.laterEvent);
        client.Send(c.pipeline);
        ASSERT_TRUE(PumpUntil([&] { return static_cast<bool>(host.held); }));
        EXPECT_EQ(client.ReadFor(50), "");
        EXPECT_EQ(host.sink.CountOf(c.laterEvent), laterBefore) << "a later line was handled";

        EXPECT_EQ(CompleteOn(Where::OtherThread, host.held, Allow), S_OK);
        for (const char* expected : c.replies) {
            EXPECT_EQ(client.ReadReply().substr(0, 4), expected);
        }
    }
}

// The client leaves while the verdict is pending: seen at once, Disconnected
// raised once, and the late Complete fails and changes nothing.
TEST(DeferredVerdicts, AClientThatLeavesWhilePendingEndsTheSessionAtOnce) {
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        DeferringHost host(Event::MailFrom);
        ASSERT_TRUE(host.ok());
        Client client(host.port());
        DriveToEvent(client, kDialogs[1]);
        ASSERT_TRUE(PumpUntil([&] { return static_cast<bool>(host.held); }));
        if (reset) {
            client.Reset();
        } else {
            client.Close();
        }
        EXPECT_TRUE(PumpUntil([&] { return host.sink.Has("Disconnected"); }, 2000));
        PumpFor(50);
        EXPECT_EQ(host.sink.CountOf("Disconnected"), 1u);
        EXPECT_TRUE(FAILED(CompleteOn(Where::OtherThread, host.held, Allow)));
        PumpFor(20);
        EXPECT_EQ(host.sink.CountOf("Disconnected"), 1u);
    }
}

// Stop, and the host's Disconnect, end a session whose verdict is pending.
TEST(DeferredVerdicts, StopOrDisconnectWhilePendingEndsTheWait) {
    for (const bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "Stop" : "Disconnect");
        DeferringHost host(Event::Authenticate);
        ASSERT_TRUE(host.ok());
        Client client(host.port());
        DriveToEvent(client, kDialogs[3]);
        ASSERT_TRUE(PumpUntil([&] { return static_cast<bool>(host.held); }));
        if (stop) {
            ASSERT_EQ(host.server()->Stop(), S_OK);
            EXPECT_TRUE(client.WaitClosed());
        } else {
            ASSERT_EQ(host.held->Disconnect(), S_OK);
            EXPECT_EQ(host.sink.CountOf("Disconnected"), 1u);
        }
        // Complete lets go of the host's hold, the last one after a Disconnect.
        EXPECT_TRUE(FAILED(CompleteOn(Where::LoopThread, host.held, Allow)));
        EXPECT_TRUE(client.WaitClosed());
        EXPECT_EQ(host.sink.CountOf("Disconnected"), stop ? 0u : 1u);
    }
}

TEST(DeferredVerdicts, APendingTimeOutAnswersForTheHost) {
    struct Case {
        const Dialog* dialog;
        const char* reply;  // what the client gets when the time is up
        bool goesOn;
    };
    const Case cases[] = {
        {&kDialogs[1], "451 4.3.0 ", true},   // MAIL
        {&kDialogs[3], "451 4.3.0 ", true},   // AUTH: not counted as a failure
        {&kDialogs[6], "451 4.3.0 ", true},   // the end of data: the message is not taken
        {&kDialogs[0], "421 4.3.0 ", false},  // the greeting: refused and closed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dialog->name);
        DeferringHost host(c.dialog->event);
        ASSERT_TRUE(host.ok());
        ASSERT_EQ(host.server()->put_PendingTimeout(200), S_OK);
        // A time-out is not the client's failure: one more would end the session.
        ASSERT_EQ(host.server()->put_MaxAuthFailures(1), S_OK);
        Client client(host.port());
        DriveToEvent(client, *c.dialog);
        ASSERT_TRUE(PumpUntil([&] { return static_cast<bool>(host.held); }));
        EXPECT_EQ(client.ReadFor(100), "");
        const std::string reply = client.ReadReply(3000);
        EXPECT_EQ(reply.substr(0, 10), c.reply) << reply;
        if (c.goesOn) {
            EXPECT_EQ(client.Command("NOOP").substr(0, 4), "250 ");
        } else {
            EXPECT_TRUE(client.WaitClosed());
        }
        // The host's answer comes too late.
        EXPECT_TRUE(FAILED(CompleteOn(Where::OtherThread, host.held, Allow)));
    }
}

TEST(DeferredVerdicts, TheSettingRefusesNegativeTimes) {
    DeferringHost host(Event::MailFrom);
    ASSERT_TRUE(host.ok());
    LONG value = -1;
    ASSERT_EQ(host.server()->get_PendingTimeout(&value), S_OK);
    EXPECT_EQ(value, 30000);
    EXPECT_EQ(host.server()->put_PendingTimeout(-1), E_INVALIDARG);
    EXPECT_EQ(host.server()->put_PendingTimeout(0), S_OK);  // no time-out
    ASSERT_EQ(host.server()->get_PendingTimeout(&value), S_OK);
    EXPECT_EQ(value, 0);
}

// Misuse fails and harms nothing: Complete twice, Complete for a session that
// is gone (with the host's reference the last one, let go on another thread),
// Defer outside an event that has a verdict, a reply without a code.
TEST(DeferredVerdicts, MisplacedCallsFailWithoutHarm) {
    DeferringHost host(Event::MailFrom);
    ASSERT_TRUE(host.ok());
    ComPtr<ISmtpUser3> commandUser;
    HRESULT deferInCommand = S_OK;
    host.sink.command = [&](ISmtpUser* user, BSTR&) {
        if (ComPtr<ISmtpUser>(user).As(&commandUser) == S_OK) deferInCommand = commandUser->Defer();
    };
    Client client(host.port());
    DriveToEvent(client, kDialogs[1]);
    ASSERT_TRUE(PumpUntil([&] { return static_cast<bool>(host.held); }));
    EXPECT_TRUE(FAILED(deferInCommand));
    EXPECT_TRUE(FAILED(commandUser->Defer()));  // outside any event

    ComPtr<ISmtpUser3> again = host.held;
    EXPECT_EQ(again->Complete(Allow, Bstr(u"no code").get()), E_INVALIDARG);
    EXPECT_EQ(CompleteOn(Where::OtherThread, host.held, Allow), S_OK);
    EXPECT_TRUE(FAILED(again->Complete(Deny, nullptr)));
    EXPECT_EQ(client.ReadReply().substr(0, 4), "250 ");
    EXPECT_EQ(client.Command("NOOP").substr(0, 4), "250 ");

    EXPECT_EQ(client.Command("QUIT").substr(0, 4), "221 ");
    ASSERT_TRUE(PumpUntil([&] { return host.sink.Has("Disconnected"); }));
    commandUser.Reset();
    // The last reference, let go on another thread after a failed Complete.
    EXPECT_TRUE(FAILED(CompleteOn(Where::OtherThread, again, Allow)));
    PumpFor(20);
}

}  // namespace
}  // namespace ovt::test
