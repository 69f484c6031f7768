// EnhancedStatusCodes: which code each of the component's replies carries,
// and which replies carry none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smtp/enhanced_codes.h"
#include "support/session_dialog.h"
#include "support/smtp_test_support.h"

namespace ovt::test {
namespace {

// A dialog with the codes on: every line's reply, each with its code.
TEST(EnhancedStatusCodes, EachReplyCarriesItsCode) {
    TempDir dir;
    struct Step {
        std::string line;
        std::string reply;
    };
    const std::vector<Step> steps = {
        {"MAIL FROM:<a@b>", "530 5.7.0 Authentication required\r\n"},
        {"EHLO c", ""},  // checked below
        {"AUTH X", "504 5.5.4 Unrecognized authentication type\r\n"},
        {"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
        {"*", "501 5.7.0 Authentication cancelled\r\n"},
        {"AUTH PLAIN AHUAcA==", "535 5.7.8 Authentication failed\r\n"},
        {"RCPT TO:<c@d>", "503 5.5.1 need MAIL before RCPT\r\n"},
        {"xyzzy", "500 5.5.2 Command unrecognized: \"XYZZY\"\r\n"},
        {"STARTTLS", "500 5.5.2 Command unrecognized: \"STARTTLS\"\r\n"},
        {"NOOP", "250 2.0.0 OK\r\n"},
        {"VRFY x", "550 5.1.1 user unknown\r\n"},
        {"HELO c", "503 Duplicate HELO/EHLO command.\r\n"},
        {"DATA", "503 5.5.1 need MAIL command first\r\n"},
        {"RSET", "250 2.0.0 OK\r\n"},
    };
    SessionDialog d;
    d.host->settings->enhancedStatusCodes = true;
    d.host->authentication = AuthLogin;
    d.host->filename = NarrowToWide(dir.File("m.eml"));
    d.session.hostname = u"10.0.0.1";
    d.Open();
    for (const Step& s : steps) {
        const std::string reply = d.Send(s.line + "\r\n");
        if (s.line == "EHLO c") {
            EXPECT_NE(reply.find("250-ENHANCEDSTATUSCODES\r\n"), std::string::npos);
            EXPECT_EQ(reply.substr(0, 21), "250-mail.test Hello c") << "EHLO's reply has none";
            d.host->authentication = AuthNone;  // so that MAIL passes from here on
            continue;
        }
        EXPECT_EQ(reply, s.reply) << s.line;
    }
    // The transaction and its message.
    const std::vector<Step> message = {
        {"MAIL FROM:<a@b>", "250 2.1.0 <a@b>... sender ok\r\n"},
        {"MAIL FROM:<a@b>", "503 5.5.1 sender already specified\r\n"},
        {"RCPT TO:<c@d>", "250 2.1.5 <c@d>... recipient ok\r\n"},
        {"DATA", "354 enter mail, end with \".\" on a line by itself\r\n"},
        {"body\r\n.", "250 2.0.0 message accepted for delivery\r\n"},
        {"HELP", ""},  // checked below
        {"QUIT", "221 2.0.0 bye closing connection\r\n"},
    };
    for (const Step& s : message) {
        const std::string reply = d.Send(s.line + "\r\n");
        if (s.line == "HELP") {
            // Every line of a reply carries the code.
            EXPECT_EQ(reply.substr(0, 45), "214-2.0.0 This is SMTP server running on mail");
            EXPECT_NE(reply.find("\r\n214-2.0.0     HELO    EHLO"), std::string::npos);
            EXPECT_EQ(reply.substr(reply.size() - 28), "214 2.0.0 End of HELP info\r\n");
            continue;
        }
        EXPECT_EQ(reply, s.reply) << s.line;
    }
}

// The refusals of the envelope and of the data, and the limits that end a session.
TEST(EnhancedStatusCodes, RefusalsAndLimits) {
    TempDir dir;
    struct Case {
        const char* what;
        std::vector<std::string> before;
        std::string line;
        std::string reply;  // the last reply of `line`
        SmtpActions mailFrom = Allow, mailTo = Allow, received = Allow;
    };
    const Case cases[] = {
        {"a sender the host denies",
         {},
         "MAIL FROM:<a@b>",
         "451 4.1.0 cannot receive mail from <a@b>\r\n",
         Deny},
        {"a recipient the host denies",
         {"MAIL FROM:<a@b>"},
         "RCPT TO:<c@d>",
         "550 5.1.1 user <c@d> cannot receive mail, or doesn't exist\r\n",
         Allow,
         Deny},
        {"a message the host denies",
         {"MAIL FROM:<a@b>", "RCPT TO:<c@d>", "DATA"},
         "x\r\n.",
         "550 5.7.1 could not accept message\r\n",
         Allow,
         Allow,
         Deny},
        {"a declared size over the limit",
         {},
         "MAIL FROM:<a@b> SIZE=99999",
         "552 5.3.4 Message size exceeds fixed maximum message size\r\n"},
        {"data over the limit",
         {"MAIL FROM:<a@b>", "RCPT TO:<c@d>", "DATA"},
         std::string(200, 'x') + "\r\n.",
         "552 5.3.4 Message size exceeds fixed maximum message size\r\n"},
        {"too many recipients",
         {"MAIL FROM:<a@b>", "RCPT TO:<c@d>", "RCPT TO:<e@f>"},
         "RCPT TO:<g@h>",
         "452 4.5.3 Too many recipients\r\n"},
        {"a NUL byte in the data",
         {"MAIL FROM:<a@b>", "RCPT TO:<c@d>", "DATA"},
         std::string("a\0b\r\n.", 6),
         "554 5.6.0 Transaction failed: line too long or NUL byte in message data\r\n"},
        {"too many errors", {"x1", "x2"}, "x3", "421 4.7.0 Too many errors\r\n"},
        {"a syntax error",
         {},
         "MAIL FROM <a@b>",
         "501 5.5.4 syntax error in parameters scanning\r\n"},
        {"a sender of bad syntax",
         {},
         "MAIL FROM:<a@@b>",
         "501 5.1.7 Bad sender address syntax\r\n"},
        {"a recipient of bad syntax",
         {"MAIL FROM:<a@b>"},
         "RCPT TO:<c>",
         "501 5.1.3 Bad recipient address syntax\r\n"},
        {"a parameter not offered",
         {},
         "MAIL FROM:<a@b> X=1",
         "555 5.5.4 Unsupported parameter X\r\n"},
        {"a bad DSN parameter",
         {"MAIL FROM:<a@b>"},
         "RCPT TO:<c@d> NOTIFY=X",
         "501 5.5.4 Bad NOTIFY parameter\r\n"},
        {"a UTF-8 address without SMTPUTF8",
         {},
         "MAIL FROM:<\xC3\xA4@b>",
         "553 5.6.7 Non-ASCII address requires SMTPUTF8\r\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        SessionDialog d;
        smtp::SessionSettings& s = *d.host->settings;
        s.enhancedStatusCodes = true;
        s.maxMessageSize = 100;
        s.maxRecipients = 2;
        s.maxErrors = 3;
        s.strictParameters = true;
        s.dsn = true;
        s.smtpUtf8 = true;
        d.host->filename = NarrowToWide(dir.File("m.eml"));
        d.host->mailFromAnswer = k.mailFrom;
        d.host->mailToAnswer = k.mailTo;
        d.host->receivedAnswer = k.received;
        d.Open();
        for (const std::string& line : k.before) d.Send(line + "\r\n");
        const std::string reply = d.Send(k.line + "\r\n");
        const size_t lastLine = reply.rfind('\n', reply.size() - 2);
        EXPECT_EQ(reply.substr(lastLine == std::string::npos ? 0 : lastLine + 1), k.reply);
    }
    // The idle time-out.
    SessionDialog d;
    d.host->settings->enhancedStatusCodes = true;
    d.Open();
    d.transport->output.clear();
    d.session.connection().OnTimer(smtp::kIdleTimerId);
    EXPECT_EQ(d.transport->output, "421 4.4.2 timeout value exceeded... bye...\r\n");
}

// A host's reply leaves as the host gave it; a reply that already carries a
// code gets no second one; 3xx replies get none.
TEST(EnhancedStatusCodes, HostRepliesAndCodedRepliesStayAsTheyAre) {
    SessionDialog d;
    d.host->settings->enhancedStatusCodes = true;
    d.Open();
    d.transport->output.clear();
    d.session.SetHostReply("250 without a code");
    d.session.Reply("250 OK\r\n");
    EXPECT_EQ(d.transport->output, "250 without a code\r\n");
    EXPECT_EQ(smtp::WithEnhancedCodes("451 4.3.0 No answer\r\n", "MAIL"),
              "451 4.3.0 No answer\r\n");
    EXPECT_EQ(smtp::WithEnhancedCodes("250-a\r\n250 b\r\n", "NOOP"),
              "250-2.0.0 a\r\n250 2.0.0 b\r\n");
    EXPECT_EQ(smtp::WithEnhancedCodes("354 go ahead\r\n", "DATA"), "354 go ahead\r\n");
    EXPECT_EQ(smtp::WithEnhancedCodes("250 x\r\n", "EHLO"), "250 x\r\n");
}

}  // namespace
}  // namespace ovt::test
