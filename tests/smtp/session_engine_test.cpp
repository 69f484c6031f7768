// The session engine without a socket: dialogs through a recording host and a
// scripted transport. The command table's preconditions and their refusals,
// the state changes and which of them raise StateChange, and what stops a
// session.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support/session_dialog.h"
#include "support/smtp_test_support.h"

namespace ovt::test {
namespace {

using Events = std::vector<std::string>;

// Drives sessions through SessionDialog: Open brings one past its greeting, Send feeds it bytes
// and returns what it wrote, and TakeEvents hands over the recorded events and empties the list.
// Tests drain the events of the set-up lines first, then compare replies and events exactly. The
// host's fields, such as authentication, filename and receivedAnswer, are its answers and must be
// set before the step that uses them; dieIn makes the host go away inside an event. The tests run
// from refused commands through state changes and a whole message to the ways a session stops.
TEST(SessionEngine, PreconditionsRefuseBeforeTheHandlerRuns) {
    struct Case {
        const char* what;
        SmtpAuthentications authentication;
        std::vector<std::string> before;  // lines sent first
        std::string line;
        std::string reply;
        Events events;                       // those of `line`
        const char16_t* presetSender = u"";  // set on the message by the host
    };
    // A refused line still raises Command, and that must be its only event. The one MAIL accepted
    // here also raises MailFrom, which shows what a handler that ran would add.
    const Case cases[] = {
        {"MAIL when Authentication asks for it",
         AuthAny,
         {"EHLO c"},
         "MAIL FROM:<a@b>",
         "530 Authentication required\r\n",
         {"Command MAIL FROM:<a@b>"}},
        {"MAIL twice",
         AuthNone,
         {"MAIL FROM:<a@b>"},
         "MAIL FROM:<c@d>",
         "503 sender already specified\r\n",
         {"Command MAIL FROM:<c@d>"}},
        {"authentication is checked before the sender",
         AuthLogin,
         {},
         "MAIL FROM:<a@b>",
         "530 Authentication required\r\n",
         {"Command MAIL FROM:<a@b>"}},
        {"MAIL with a sender under Authentication 1",
         AuthNone,
         {},
         "MAIL FROM:<a@b>",
         "250 <a@b>... sender ok\r\n",
         {"Command MAIL FROM:<a@b>", "MailFrom <a@b>"}},
        {"RCPT without a sender",
         AuthNone,
         {},
         "RCPT TO:<x@y>",
         "503 need MAIL before RCPT\r\n",
         {"Command RCPT TO:<x@y>"}},
        {"DATA without a sender",
         AuthNone,
         {},
         "DATA",
         "503 need MAIL command first\r\n",
         {"Command DATA"}},
        {"DATA without a recipient",
         AuthNone,
         {"MAIL FROM:<a@b>"},
         "DATA",
         "503 need recepient first\r\n",
         {"Command DATA"}},
        {"HELO after EHLO",
         AuthNone,
         {"EHLO c"},
         "HELO c",
         "503 Duplicate HELO/EHLO command.\r\n",
         {"Command HELO c"}},
        {"a duplicate HELO is refused before its argument is read",
         AuthNone,
         {"HELO c"},
         "EHLO",
         "503 Duplicate HELO/EHLO command.\r\n",
         {"Command EHLO"}},
        {"AUTH before HELO",
         AuthNone,
         {},
         "AUTH LOGIN",
         "503 Unexpected command or sequence of commands.\r\n",
         {"Command AUTH LOGIN"}},
        {"AUTH when Authentication is 0",
         AuthInvalid,
         {"EHLO c"},
         "AUTH LOGIN",
         "503 Unexpected command or sequence of commands.\r\n",
         {"Command AUTH LOGIN"}},
        {"AUTH with an unknown mechanism",
         AuthNone,
         {"EHLO c"},
         "AUTH X",
         "504 Unrecognized authentication type\r\n",
         {"Command AUTH X"}},
        {"AUTH with a mechanism the setting does not allow",
         AuthPlain,
         {"EHLO c"},
         "AUTH LOGIN",
         "504 Unrecognized authentication type\r\n",
         {"Command AUTH LOGIN"}},
        {"an unknown verb",
         AuthNone,
         {},
         "xyzzy 1",
         "500 Command unrecognized: \"XYZZY\"\r\n",
         {"Command xyzzy 1"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        SessionDialog d;
        d.host->authentication = k.authentication;
        d.host->mailFrom = k.presetSender;
        d.Open();
        for (const std::string& line : k.before) d.Send(line + "\r\n");
        // Drops the events of the greeting and of the lines in before, so that those taken below
        // belong to k.line alone.
        d.TakeEvents();
        EXPECT_EQ(d.Send(k.line + "\r\n"), k.reply);
        EXPECT_EQ(d.TakeEvents(), k.events);
        // No case may leave the logged-in state. The event lists hold no StateChange either, so an
        // AUTH refused with 503 or 504 is turned down before an exchange begins.
        EXPECT_EQ(d.session.state(), StateLoggedIn);
    }
}

TEST(SessionEngine, EhloOffersWhatAuthAccepts) {
    struct Case {
        // An integer, so that a combination such as AuthCramMD5 | AuthLogin fits; it is cast to
        // the enum where the host takes it.
        int32_t authentication;
        std::string authLines;  // between 250-HELP and 250-PIPELINING
        std::vector<std::string> accepted;
    };
    // AuthNone offers the same mechanisms as AuthAny: it drops the demand for a login, not the
    // offer. The "AUTH=LOGIN" line goes with LOGIN alone, so AuthPlain has none, and AuthInvalid
    // drops both lines.
    const Case cases[] = {
        {AuthInvalid, "", {}},
        {AuthNone,
         "250-AUTH=LOGIN\r\n250-AUTH LOGIN PLAIN CRAM-MD5\r\n",
         {"LOGIN", "PLAIN", "CRAM-MD5"}},
        {AuthAny,
         "250-AUTH=LOGIN\r\n250-AUTH LOGIN PLAIN CRAM-MD5\r\n",
         {"LOGIN", "PLAIN", "CRAM-MD5"}},
        {AuthPlain, "250-AUTH PLAIN\r\n", {"PLAIN"}},
        {AuthCramMD5 | AuthLogin,
         "250-AUTH=LOGIN\r\n250-AUTH LOGIN CRAM-MD5\r\n",
         {"LOGIN", "CRAM-MD5"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.authentication);
        SessionDialog d;
        d.host->authentication = static_cast<SmtpAuthentications>(k.authentication);
        d.session.hostname = u"10.0.0.1";
        d.Open();
        EXPECT_EQ(d.Send("EHLO c\r\n"),
                  "250-mail.test Hello c [10.0.0.1], nice to meet you\r\n250-EXPN\r\n250-HELP\r\n" +
                      k.authLines + "250-PIPELINING\r\n250 8BITMIME\r\n");
        // What AUTH answers for each mechanism when it accepts it: LOGIN and
        // CRAM-MD5 ask, PLAIN with a response goes to the host (which denies).
        const std::pair<std::string, std::string> attempts[] = {
            {"LOGIN", "334"}, {"PLAIN AHUAcA==", "535"}, {"CRAM-MD5", "334"}};
        // Each attempt gets a new session, because a 334 leaves the session inside the exchange,
        // where the next line would be read as a response and not as a command.
        for (const auto& [argument, acceptedReply] : attempts) {
            // Without a space, find gives npos and substr keeps the whole text: "LOGIN" stays as
            // it is, and "PLAIN AHUAcA==" is cut to "PLAIN".
            const std::string name = argument.substr(0, argument.find(' '));
            SessionDialog a;
            a.host->authentication = static_cast<SmtpAuthentications>(k.authentication);
            a.Open();
            a.Send("EHLO c\r\n");
            const std::string reply = a.Send("AUTH " + argument + "\r\n");
            // Looked up in the case whose EHLO lines were just compared, which ties the two
            // together: a mechanism is taken exactly when it was offered.
            const bool offered =
                std::find(k.accepted.begin(), k.accepted.end(), name) != k.accepted.end();
            // With AuthInvalid the command itself is out of place, hence 503. Under the other
            // settings AUTH is fine and only the mechanism is turned down, hence 504.
            const std::string refused = k.authentication == AuthInvalid ? "503" : "504";
            EXPECT_EQ(reply.substr(0, 3), offered ? acceptedReply : refused) << name;
        }
    }
}

TEST(SessionEngine, StateChangesAndWhichOfThemAreRaised) {
    TempDir dir;
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        // The first number is the state entered, the second the one left: "3 2" goes from logged
        // in to the data phase, "2 4" comes back from an AUTH exchange.
        Events stateChanges;  // every StateChange of the dialog after the greeting
        SmtpUserStates last;
    };
    const Case cases[] = {
        {"DATA enters the data phase, its end leaves it without an event",
         {"MAIL FROM:<a@b>", "RCPT TO:<c@d>", "DATA", "body", "."},
         {"StateChange 3 2"},
         StateLoggedIn},
        {"an AUTH exchange goes in and out with events",
         {"EHLO c", "AUTH LOGIN", "dXNlcg==", "cGFzcw=="},
         {"StateChange 4 2", "StateChange 2 4"},
         StateLoggedIn},
        {"AUTH PLAIN with a bad initial response fails back to logged in",
         {"EHLO c", "AUTH PLAIN AA=="},
         {"StateChange 4 2", "StateChange 2 4"},
         StateLoggedIn},
        {"RSET stores its state without an event", {"MAIL FROM:<a@b>", "RSET"}, {}, StateLoggedIn},
        {"inside the data phase command verbs are body text",
         {"MAIL FROM:<a@b>", "RCPT TO:<c@d>", "DATA", "QUIT", "RSET"},
         {"StateChange 3 2"},
         StateSendingMessage},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        SessionDialog d;
        d.host->filename = NarrowToWide(dir.File("m.eml"));
        d.Open();
        EXPECT_EQ(d.TakeEvents(), (Events{"StateChange 2 1"}))
            << "the greeting's write notification logs the user in";
        for (const std::string& line : k.lines) d.Send(line + "\r\n");
        Events changes;
        // rfind with position 0 matches only at the start of the text. Command, MailFrom and the
        // other events are left out of the comparison.
        for (const std::string& e : d.TakeEvents()) {
            if (e.rfind("StateChange", 0) == 0) changes.push_back(e);
        }
        EXPECT_EQ(changes, k.stateChanges);
        // Checked apart from the events, since a change that raises none, such as the end of the
        // data, shows only in the state itself.
        EXPECT_EQ(d.session.state(), k.last);
    }
}

TEST(SessionEngine, AMessageFromDataToItsEnd) {
    TempDir dir;
    struct Case {
        SmtpActions received;
        std::string reply;
    };
    for (const Case& k : {Case{Allow, "250 message accepted for delivery\r\n"},
                          Case{Deny, "550 could not accept message\r\n"}}) {
        SessionDialog d;
        d.host->filename = NarrowToWide(dir.File("m.eml"));
        d.host->receivedAnswer = k.received;
        d.Open();
        d.Send("MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\n");
        d.TakeEvents();
        EXPECT_EQ(d.Send("DATA\r\n"), "354 enter mail, end with \".\" on a line by itself\r\n");
        // MailStart is raised while the session is still logged in; the move to the data phase
        // comes after it.
        EXPECT_EQ(d.TakeEvents(), (Events{"Command DATA", "MailStart", "StateChange 3 2"}));
        // Traced line by line: "..dot" loses one dot, "line" ends at a bare LF but is written with
        // CR LF, and the "." after it becomes an empty line. Only the second "." follows a CR LF,
        // so it ends the message.
        EXPECT_EQ(d.Send("..dot\r\nline\n.\r\n.\r\n"), k.reply)
            << "a dot after a bare LF is body text";
        EXPECT_EQ(d.TakeEvents(), (Events{"Command .", "MailReceived"}));
        // The "." that followed a bare LF is a body line, its dot removed as any
        // leading dot; then the closing CR LF.
        EXPECT_EQ(ReadFile(dir.File("m.eml")), ".dot\r\nline\r\n\r\n\r\n");
        // Accepted or refused, the message is replaced once and its sender is gone. A sender left
        // behind would make the next MAIL a 503.
        EXPECT_EQ(d.host->messagesReplaced, 1);
        EXPECT_TRUE(d.host->mailFrom.empty());
    }
}

// Only the events and the users collection cross to the server: the
// session reads the settings from their block and keeps the transaction and
// the host's reply itself, whatever limits are on.
TEST(SessionEngine, AMessageCrossesToTheServerOnlyForItsEvents) {
    TempDir dir;
    for (const bool limits : {false, true}) {
        SCOPED_TRACE(limits ? "every limit on" : "no limits");
        SessionDialog d;
        d.host->filename = NarrowToWide(dir.File("m.eml"));
        if (limits) {
            smtp::SessionSettings& s = *d.host->settings;
            // The values lie far above what this dialog uses, one recipient and a declared size of
            // 10, so the limits are on but none is reached.
            s.maxMessageSize = 100000;
            s.maxRecipients = 10;
            s.maxErrors = 10;
            s.maxSessionSeconds = 600;
            s.smtpUtf8 = true;
            s.addFromLine = true;
        }
        d.Open();
        d.Send("EHLO c\r\n");
        d.TakeEvents();
        // Counting starts after EHLO and is not set back again: 2 calls for MAIL and 7 for the
        // rest make the 9 checked at the end.
        d.host->calls = 0;
        EXPECT_EQ(d.Send("MAIL FROM:<a@b> SIZE=10\r\n"), "250 <a@b> SIZE=10... sender ok\r\n");
        EXPECT_EQ(d.TakeEvents(),
                  (Events{"Command MAIL FROM:<a@b> SIZE=10", "MailFrom <a@b> SIZE=10"}));
        EXPECT_EQ(d.host->calls, 2) << "MAIL FROM: its two events";
        d.Send("RCPT TO:<c@d>\r\nDATA\r\nline\r\n.\r\n");
        // The output holds the whole dialog, so the last "250" in it is where the reply to the
        // message begins.
        EXPECT_EQ(d.transport->output.substr(d.transport->output.rfind("250")),
                  "250 message accepted for delivery\r\n");
        const Events events = d.TakeEvents();
        EXPECT_EQ(events, (Events{"Command RCPT TO:<c@d>", "MailTo <c@d>", "Command DATA",
                                  "MailStart", "StateChange 3 2", "Command .", "MailReceived"}));
        EXPECT_EQ(d.host->calls, 9) << "MAIL to the 250: nothing but its nine events";
    }
}

TEST(SessionEngine, AServerThatGoesInsideAnEventStopsTheSession) {
    TempDir dir;
    struct Case {
        // The start of an event's text, compared as a prefix below: "StateChange 3" stands for
        // "StateChange 3 2", the entry into the data phase.
        const char* dieIn;
        std::vector<std::string> lines;  // the last one raises the fatal event
    };
    const Case cases[] = {
        {"Command", {"NOOP"}},
        {"MailFrom", {"MAIL FROM:<a@b>"}},
        {"MailTo", {"MAIL FROM:<a@b>", "RCPT TO:<c@d>"}},
        {"MailStart", {"MAIL FROM:<a@b>", "RCPT TO:<c@d>", "DATA"}},
        {"StateChange 3", {"MAIL FROM:<a@b>", "RCPT TO:<c@d>", "DATA"}},
        {"MailReceived", {"MAIL FROM:<a@b>", "RCPT TO:<c@d>", "DATA", "."}},
        {"MailReset", {"RSET"}},
        {"VerifyAddress", {"VRFY x"}},
        {"Authenticate", {"EHLO c", "AUTH PLAIN AHUAcA=="}},
        {"Disconnected", {"QUIT"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.dieIn);
        SessionDialog d;
        d.host->filename = NarrowToWide(dir.File("m.eml"));
        d.Open();
        // Sends all lines but the last; with a single line the loop does not run. dieIn is set
        // only afterwards, because the earlier lines raise events too, Command among them, and the
        // host would go too soon.
        for (size_t i = 0; i + 1 < k.lines.size(); ++i) d.Send(k.lines[i] + "\r\n");
        d.host->dieIn = k.dieIn;
        const int before = d.linesHandled;
        // NOOP is in the same Send, so its bytes are already there when the host goes. The count
        // of handled lines shows that it was left alone.
        d.Send(k.lines.back() + "\r\nNOOP\r\n");
        EXPECT_EQ(d.linesHandled, before + 1) << "the line after it is not handled";
        EXPECT_FALSE(d.host->alive);
        // For QUIT this means that Disconnected is the last event: the Removed that follows it in
        // an ordinary QUIT must not come.
        EXPECT_EQ(d.host->events.back().rfind(k.dieIn, 0), 0u) << "nothing is raised after it";
    }
}

TEST(SessionEngine, QuitAndTheIdleTimeoutEndTheSession) {
    {
        SessionDialog d;
        d.Open();
        d.TakeEvents();
        // The NOOP behind QUIT arrives in the same Send and gets neither a reply nor an event.
        EXPECT_EQ(d.Send("QUIT\r\nNOOP\r\n"), "221 bye closing connection\r\n");
        EXPECT_EQ(d.TakeEvents(), (Events{"Command QUIT", "Disconnected", "Removed"}));
        EXPECT_EQ(d.linesHandled, 1);
    }
    {
        SessionDialog d;
        d.Open();
        d.TakeEvents();
        // The timer is fired by hand, so the test needs no real waiting.
        d.session.connection().OnTimer(smtp::kIdleTimerId);
        // Skips the greeting: what stands after the first CR LF is the timeout's reply.
        EXPECT_EQ(d.transport->output.substr(d.transport->output.find("\r\n") + 2),
                  "421 timeout value exceeded... bye...\r\n");
        EXPECT_EQ(d.TakeEvents(), (Events{"Disconnected", "Removed"}));
        d.session.connection().OnTimer(smtp::kIdleTimerId);
        EXPECT_TRUE(d.TakeEvents().empty()) << "a user no longer listed does not time out again";
    }
}

}  // namespace
}  // namespace ovt::test
