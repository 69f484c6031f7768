// HELO, EHLO, NOOP, RSET and HELP.
#include "support/session_fixture.h"

namespace ovt::test {
namespace {

using GreetingCommands = SessionTest;

std::string EhloReply(const std::string& authLines) {
    return "250-mail.test Hello relay1 [127.0.0.1], nice to meet you\r\n"
           "250-EXPN\r\n"
           "250-HELP\r\n" +
           authLines +
           "250-PIPELINING\r\n"
           "250 8BITMIME\r\n";
}

TEST_F(GreetingCommands, HeloTrimsItsDomainAndRepliesOnOneLine) {
    auto client = Connect();
    EXPECT_EQ(client->Command("HELO   relay1  "),
              "250 mail.test Hello relay1, nice to meet you\r\n");
}

TEST_F(GreetingCommands, HeloAndEhloWithoutADomain) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"HELO", "501 HELO requires domain address\r\n"},
        {"HELO    ", "501 HELO requires domain address\r\n"},
        {"HELO \x01\x1F ", "501 HELO requires domain address\r\n"},  // control bytes are blanks
        {"EHLO", "501 EHLO requires domain address\r\n"},
        {"EHLO \t ", "501 EHLO requires domain address\r\n"},
    };
    auto client = Connect();
    for (const auto& [line, reply] : cases) EXPECT_EQ(client->Command(line), reply) << line;
}

TEST_F(GreetingCommands, HostTextsCannotAddReplyLines) {
    server->put_GreetingMessage(Bstr(u"hi\r\n250 INJECTED").get());
    server->put_GoodbyeMessage(Bstr(u"bye\n250 INJECTED").get());
    server->put_MyHostname(Bstr(u"mx\r250 INJECTED").get());
    recorder.mailFrom = [](ISmtpUser*, BSTR& a, SmtpActions&) {
        SetText(a, "<a>\r\n250 INJECTED");
    };
    recorder.mailTo = [](ISmtpUser*, BSTR& a, SmtpActions& act) {
        SetText(a, "<b>\n250 INJECTED");
        act = Deny;
    };
    recorder.connected = [](ISmtpUser* u, SmtpActions&) {
        u->put_Hostname(Bstr(u"peer\r\n250 INJECTED").get());
    };
    recorder.command = [](ISmtpUser*, BSTR& c) {
        if (ToUtf8(c) == "ODD") SetText(c, "ODD\r\n250 INJECTED");
    };
    auto client = Connect();
    EXPECT_EQ(greeting, "220 hi  250 INJECTED ready.\r\n");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"HELO a", "250 mx 250 INJECTED Hello a, nice to meet you\r\n"},
        {"MAIL FROM:<a>", "250 <a>  250 INJECTED... sender ok\r\n"},
        {"RCPT TO:<b>", "550 user <b> 250 INJECTED cannot receive mail, or doesn't exist\r\n"},
        {"ODD", "500 Command unrecognized: \"ODD  250\"\r\n"},
    };
    for (const auto& [line, reply] : cases) EXPECT_EQ(client->Command(line), reply) << line;
    EXPECT_EQ(client->Command("HELP").substr(0, 52),
              "214-This is SMTP server running on mx 250 INJECTED\r\n");
    EXPECT_EQ(client->Command("QUIT"), "221 bye 250 INJECTED closing connection\r\n");

    auto extended = Connect();
    EXPECT_EQ(extended->Command("EHLO b").substr(0, 68),
              "250-mx 250 INJECTED Hello b [peer  250 INJECTED], nice to meet you\r\n");
    // What the host sends itself stays as given.
    FirstUser()->Send(Bstr(u"250 HOST\r\n250 OWN\r\n").get());
    EXPECT_EQ(extended->ReadFor(100), "250 HOST\r\n250 OWN\r\n");
}

TEST_F(GreetingCommands, EhloAdvertisesTheMechanismsAuthenticationAllows) {
    const std::string loginLine = "250-AUTH=LOGIN\r\n";
    const std::vector<std::pair<LONG, std::string>> cases = {
        {0, ""},
        {1, loginLine + "250-AUTH LOGIN PLAIN CRAM-MD5\r\n"},
        {2, loginLine + "250-AUTH LOGIN PLAIN CRAM-MD5\r\n"},
        {5, loginLine + "250-AUTH LOGIN PLAIN CRAM-MD5\r\n"},
        {4, loginLine + "250-AUTH LOGIN\r\n"},
        {8, "250-AUTH PLAIN\r\n"},
        {16, "250-AUTH CRAM-MD5\r\n"},
        {12, loginLine + "250-AUTH LOGIN PLAIN\r\n"},
        {20, loginLine + "250-AUTH LOGIN CRAM-MD5\r\n"},
        {24, "250-AUTH PLAIN CRAM-MD5\r\n"},
        {28, loginLine + "250-AUTH LOGIN PLAIN CRAM-MD5\r\n"},
    };
    for (const auto& [auth, lines] : cases) {
        server->put_Authentication(static_cast<SmtpAuthentications>(auth));
        auto client = Connect();
        EXPECT_EQ(client->Command("EHLO relay1"), EhloReply(lines)) << "Authentication " << auth;
    }
}

TEST_F(GreetingCommands, SecondHeloOrEhloIsADuplicateEvenAfterRset) {
    const std::string duplicate = "503 Duplicate HELO/EHLO command.\r\n";
    auto client = Connect();
    EXPECT_EQ(client->Command("EHLO first").substr(0, 4), "250-");
    EXPECT_EQ(client->Command("HELO second"), duplicate);
    EXPECT_EQ(client->Command("EHLO"), duplicate) << "the duplicate test comes first";
    EXPECT_EQ(client->Command("RSET"), "250 OK\r\n");
    EXPECT_EQ(client->Command("EHLO again"), duplicate);
}

TEST_F(GreetingCommands, NoopIgnoresItsArgument) {
    auto client = Connect();
    EXPECT_EQ(client->Command("NOOP"), "250 OK\r\n");
    EXPECT_EQ(client->Command("NOOP whatever it says"), "250 OK\r\n");
}

TEST_F(GreetingCommands, HelpIsEightLinesInOneReply) {
    auto client = Connect();
    EXPECT_EQ(client->Command("HELP me"),
              "214-This is SMTP server running on mail.test\r\n"
              "214-Following commands are supported:\r\n"
              "214-    HELO    EHLO    MAIL    RCPT    DATA\r\n"
              "214-    RSET    NOOP    QUIT    HELP    VRFY\r\n"
              "214-    EXPN\r\n"
              "214-To report bugs in the implementation send email to\r\n"
              "214-local Postmaster at your site.\r\n"
              "214 End of HELP info\r\n");
}

TEST_F(GreetingCommands, RsetEmptiesTheEnvelopeAndKeepsTheOldMessageForItsHolder) {
    ComPtr<ISmtpMessage> before;
    auto client = ConnectAndGreet();
    EXPECT_EQ(client->Command("RSET"), "250 OK\r\n") << "RSET before any MAIL";
    EXPECT_EQ(recorder.CountOf("MailReset"), 1u);
    client->Command("MAIL FROM:<a@b>");
    client->Command("RCPT TO:<c@d>");
    ComPtr<ISmtpUser> user = FirstUser();
    user->get_Message(before.put());
    const size_t stateChanges = recorder.CountOf("StateChange");
    EXPECT_EQ(client->Command("RSET"), "250 OK\r\n");
    EXPECT_EQ(recorder.CountOf("StateChange"), stateChanges) << "RSET raises no StateChange";
    ComPtr<ISmtpMessage> after;
    user->get_Message(after.put());
    EXPECT_NE(after.get(), before.get());
    EXPECT_EQ(Text(after.get(), &ISmtpMessage::get_MailFrom), "");
    EXPECT_EQ(Text(after.get(), &ISmtpMessage::get_MailTo), "");
    EXPECT_EQ(Text(before.get(), &ISmtpMessage::get_MailFrom), "<a@b>");
    EXPECT_EQ(Text(before.get(), &ISmtpMessage::get_MailTo), "<c@d>");
    EXPECT_EQ(client->Command("DATA"), "503 need MAIL command first\r\n");
}

}  // namespace
}  // namespace ovt::test
