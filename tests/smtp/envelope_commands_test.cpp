// MAIL FROM and RCPT TO: parsing, the host's answers and the demand for
// authentication.
#include "support/session_fixture.h"

namespace ovt::test {
namespace {

using EnvelopeCommands = SessionTest;

TEST_F(EnvelopeCommands, MailParsesTheAddressAfterTheColon) {
    const std::string syntax = "501 syntax error in parameters scanning\r\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"MAIL from:<a@b.c>", "250 <a@b.c>... sender ok\r\n"},
        {"MAIL FROM:   <a@b.c>  ", "250 <a@b.c>... sender ok\r\n"},
        {"MAIL FROM:<a@b.c> BODY=8BITMIME", "250 <a@b.c> BODY=8BITMIME... sender ok\r\n"},
        {"MAIL FROM:<>", "250 <>... sender ok\r\n"},
        {"MAIL FROM :<a@b.c>", syntax},
        {"MAIL", syntax},
        {"MAIL FROM <a@b.c>", syntax},
        {"MAIL FROM:   ", syntax},
        {"MAIL TO:<a@b.c>", syntax},
    };
    for (const auto& [line, reply] : cases) {
        auto client = Connect();  // before any HELO, like after one
        EXPECT_EQ(client->Command(line), reply) << line;
    }
    // Syntax errors raise no event: one MailFrom per accepted case.
    EXPECT_EQ(recorder.CountOf("MailFrom"), 4u);
}

TEST_F(EnvelopeCommands, TrimmingKeepsUtf8AndCutsOnlyAsciiBlanksAndControls) {
    auto client = Connect();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"HELO \x01"
         "ex\xC3\xA4mple.\xC3\xA4\x1F ",
         "250 mail.test Hello ex\xC3\xA4mple.\xC3\xA4, nice to meet you\r\n"},
        {"MAIL FROM:\t<zo\xC3\xAB@ex\xC3\xA4mple.\xC3\xA4>\x0B ",
         "250 <zo\xC3\xAB@ex\xC3\xA4mple.\xC3\xA4>... sender ok\r\n"},
        {"RCPT TO:zo\xC3\xAB@ex\xC3\xA4mple.\xC3\xA4",
         "250 zo\xC3\xAB@ex\xC3\xA4mple.\xC3\xA4... recipient ok\r\n"},
        {"VRFY \xC3\xA9 ", "550 user unknown\r\n"},
    };
    for (const auto& [line, reply] : cases) EXPECT_EQ(client->Command(line), reply) << line;
    ComPtr<ISmtpMessage> message;
    FirstUser()->get_Message(message.put());
    EXPECT_EQ(Text(message.get(), &ISmtpMessage::get_MailTo), "zo\xC3\xAB@ex\xC3\xA4mple.\xC3\xA4");
    EXPECT_TRUE(recorder.Has("VerifyAddress \xC3\xA9"));
}

TEST_F(EnvelopeCommands, HostRewritesOrRefusesTheSender) {
    recorder.mailFrom = [](ISmtpUser*, BSTR& address, SmtpActions& action) {
        const std::string text = ToUtf8(address);
        if (text == "<rewrite@x>") SetText(address, "<new@x>");
        if (text == "<deny@x>") {
            SetText(address, "<denied-as@x>");
            action = Deny;
        }
        if (text == "<five@x>") action = static_cast<SmtpActions>(5);
        if (text == "<lines@x>") SetText(address, "<a\r\nb\nc@x>");
        if (text == "<long@x>") SetText(address, "<" + std::string(600, 'l') + "\r@x>");
    };
    auto client = Connect();
    EXPECT_EQ(client->Command("MAIL FROM:<deny@x>"),
              "451 cannot receive mail from <denied-as@x>\r\n");
    EXPECT_EQ(client->Command("MAIL FROM:<rewrite@x>"), "250 <new@x>... sender ok\r\n");
    ComPtr<ISmtpMessage> message;
    FirstUser()->get_Message(message.put());
    EXPECT_EQ(Text(message.get(), &ISmtpMessage::get_MailFrom), "<new@x>");
    EXPECT_EQ(client->Command("MAIL FROM:<new@x>"), "503 sender already specified\r\n");
    client->Command("RSET");
    EXPECT_EQ(client->Command("MAIL FROM:<five@x>"), "250 <five@x>... sender ok\r\n");
    // What the host gives back stays one reply line, however long.
    client->Command("RSET");
    EXPECT_EQ(client->Command("MAIL FROM:<lines@x>"), "250 <a  b c@x>... sender ok\r\n");
    client->Command("RSET");
    EXPECT_EQ(client->Command("MAIL FROM:<long@x>"),
              "250 <" + std::string(600, 'l') + " @x>... sender ok\r\n");
}

TEST_F(EnvelopeCommands, RecipientsAreAcknowledgedAndTheFirstIsStored) {
    recorder.mailTo = [](ISmtpUser*, BSTR& address, SmtpActions& action) {
        if (ToUtf8(address) == "<no@x>") action = Deny;
    };
    auto client = Connect();
    EXPECT_EQ(client->Command("RCPT TO:<a@x>"), "503 need MAIL before RCPT\r\n");
    client->Command("MAIL FROM:<s@x>");
    EXPECT_EQ(client->Command("RCPT TO:<no@x>"),
              "550 user <no@x> cannot receive mail, or doesn't exist\r\n");
    EXPECT_EQ(client->Command("RCPT to: <a@x>"), "250 <a@x>... recipient ok\r\n");
    EXPECT_EQ(client->Command("RCPT TO:<b@x>"), "250 <b@x>... recipient ok\r\n");
    EXPECT_EQ(client->Command("RCPT TO:<c@x>"), "250 <c@x>... recipient ok\r\n");
    EXPECT_EQ(client->Command("RCPT TO:"), "501 syntax error in parameters scanning\r\n");
    EXPECT_EQ(recorder.CountOf("MailTo"), 4u);
    ComPtr<ISmtpMessage> message;
    FirstUser()->get_Message(message.put());
    EXPECT_EQ(Text(message.get(), &ISmtpMessage::get_MailTo), "<a@x>");
}

TEST_F(EnvelopeCommands, MailDemandsAuthenticationFromTwoUp) {
    const std::vector<std::pair<LONG, bool>> cases = {
        {0, false}, {1, false}, {2, true}, {4, true}, {5, true}, {8, true}, {16, true}, {28, true},
    };
    for (const auto& [auth, required] : cases) {
        server->put_Authentication(static_cast<SmtpAuthentications>(auth));
        auto client = Connect();
        const std::string reply = client->Command("MAIL FROM:<a@b>");
        EXPECT_EQ(reply,
                  required ? "530 Authentication required\r\n" : "250 <a@b>... sender ok\r\n")
            << "Authentication " << auth;
    }
}

TEST_F(EnvelopeCommands, AuthenticatedUserPassesTheDemand) {
    server->put_Authentication(AuthLogin);
    recorder.authenticate = [](ISmtpUser*, BSTR, BSTR, SmtpAuthentications, SmtpActions& a) {
        a = Allow;
    };
    auto client = ConnectAndGreet();
    EXPECT_EQ(client->Command("MAIL FROM:<a@b>"), "530 Authentication required\r\n");
    EXPECT_EQ(client->Command("AUTH LOGIN dXNlcg=="), "334 UGFzc3dvcmQ6\r\n");
    EXPECT_EQ(client->Command("cGFzcw=="), "235 Authentication successful\r\n");
    EXPECT_EQ(client->Command("MAIL FROM:<a@b>"), "250 <a@b>... sender ok\r\n");
}

}  // namespace
}  // namespace ovt::test
