// Python's smtplib against ovt-smtpd: stored bytes, login, VRFY and EXPN.
#include "host_harness.h"

namespace ovt::host::test {
namespace {

RunResult Smtplib(const TempDir& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"python3", SmtpClientScript()});
    return RunToEnd(dir, args);
}

TEST(Smtplib, SendmailStoresTheMessageBytes) {
    OVT_REQUIRE_TOOL("python3", "python3");
    const struct {
        const char* storage;
        bool envelopeLines;
        std::string message;
        std::vector<std::string> recipients;
    } cases[] = {
        // smtplib stuffs the dots; the stored file has them as written, and
        // "From " lines untouched. Every recipient has its Delivered-To line
        // (the Bcc ones too, which no header names).
        {"--dir",
         true,
         "Subject: dots\r\n\r\n.hidden\r\n..two\r\n.\r\nFrom here, unchanged\r\n\r\nlast\r\n",
         {"one@example.org", "two@example.org", "three@example.net"}},
        {"--maildir",
         true,
         "Subject: 8bit\r\nContent-Type: text/plain; charset=latin1\r\n\r\ncaf\xe9 "
         "\xff\x80\x01\r\n",
         {"one@example.org", "two@example.org", "three@example.net"}},
        {"--dir",
         false,
         "Subject: bare\r\n\r\nas sent\r\n",
         {"one@example.org", "two@example.org"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.storage);
        TempDir dir;
        HostProcess host(dir);
        const std::string mail = dir / "mail";
        std::vector<std::string> options = {c.storage, mail};
        if (!c.envelopeLines) options.push_back("--no-envelope-lines");
        ASSERT_TRUE(host.Start(options));
        WriteFile(dir / "message", c.message);
        std::vector<std::string> args = {"send", std::to_string(host.port()), "sender@client.test",
                                         dir / "message"};
        args.insert(args.end(), c.recipients.begin(), c.recipients.end());
        const RunResult sent = Smtplib(dir, args);
        ASSERT_EQ(sent.exitCode, 0) << sent.output;
        EXPECT_NE(sent.output.find("refused: []"), std::string::npos) << sent.output;
        ASSERT_TRUE(host.WaitForStdout(" MailReceived accepted "));

        std::string stored;
        if (std::string(c.storage) == "--maildir") {
            EXPECT_TRUE(ListDir(mail + "/tmp").empty());
            EXPECT_TRUE(ListDir(mail + "/cur").empty());
            const auto names = ListDir(mail + "/new");
            ASSERT_EQ(names.size(), 1u);
            stored = mail + "/new/" + names[0];
        } else {
            const auto names = ListDir(mail);
            ASSERT_EQ(names.size(), 1u);
            EXPECT_EQ(names[0].substr(names[0].size() - 4), ".eml");
            stored = mail + "/" + names[0];
        }
        const std::string head =
            c.envelopeLines ? EnvelopeLines("sender@client.test", c.recipients) : "";
        // Exactly what was sent, after the envelope lines: nothing after it.
        EXPECT_EQ(WithoutReceived(ReadFile(stored)), head + c.message);
        struct stat st {};
        ASSERT_EQ(stat(stored.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u) << "a stored message is readable by others";
        for (const std::string& to : c.recipients) {
            EXPECT_EQ(LinesWith(host.Stdout(), " MailTo <" + to + "> allow").size(), 1u)
                << host.Stdout();
        }
    }
}

TEST(Smtplib, LoginPrefersCramMd5AndChecksTheSecret) {
    OVT_REQUIRE_TOOL("python3", "python3");
    // smtplib tries CRAM-MD5, then PLAIN, then LOGIN, moving on after each refusal.
    const struct {
        const char* user;
        const char* password;
        const char* result;
        std::vector<std::string> attempts;
    } cases[] = {
        {"alice", "wonderland", "login 235", {"alice CRAM-MD5 allow"}},
        {"alice",
         "wrong-password",
         "refused 535",
         {"alice CRAM-MD5 deny (wrong secret)", "alice PLAIN deny (wrong secret)",
          "alice LOGIN deny (wrong secret)"}},
        // A hashed secret cannot check a CRAM-MD5 answer; PLAIN then succeeds.
        {"bob",
         "s3cret",
         "login 235",
         {"bob CRAM-MD5 deny (CRAM-MD5 needs a {plain} secret)", "bob PLAIN allow"}},
        {"mallory",
         "s3cret",
         "refused 535",
         {"mallory CRAM-MD5 deny (unknown user)", "mallory PLAIN deny (unknown user)",
          "mallory LOGIN deny (unknown user)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        TempDir dir;
        HostProcess host(dir);
        // Three failures are the default limit: smtplib's three attempts all get an answer.
        ASSERT_TRUE(host.Start({"--dir", dir / "mail", "--users", WriteUsersFile(dir), "--auth",
                                "login,plain,cram-md5"}));
        const RunResult run =
            Smtplib(dir, {"login", std::to_string(host.port()), c.user, c.password});
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_NE(run.output.find(c.result), std::string::npos) << run.output;
        // The third failure is the last: the server then closes with 421.
        EXPECT_NE(run.output.find(c.attempts.size() == 3 ? "closed 421" : "quit 221"),
                  std::string::npos)
            << run.output;
        ASSERT_TRUE(host.WaitForStdout(" Disconnected"));
        const std::string out = host.Stdout();
        std::vector<std::string> seen;
        for (const std::string& line : LinesWith(out, " Authenticate ")) {
            seen.push_back(line.substr(line.find(" Authenticate ") + 14));
        }
        EXPECT_EQ(seen, c.attempts) << out;
        ExpectNoSecrets(out, c.password);
    }
}

TEST(Smtplib, VrfyAndExpnAnswerOnlyForKnownNames) {
    OVT_REQUIRE_TOOL("python3", "python3");
    char hostname[256] = {};
    ASSERT_EQ(gethostname(hostname, sizeof hostname - 1), 0);
    const std::string at = std::string("@") + hostname + ">";
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> asks;
        std::vector<std::string> answers;
    } cases[] = {
        {{"--vrfy", "--vrfy-user", "alice", "--vrfy-user", "carol"},
         {"vrfy:alice", "expn:<carol@elsewhere.test>", "vrfy:bob", "vrfy:Alice"},
         // The answer is the address asked about, completed with the host name when bare.
         {"vrfy 250 <alice" + at, "expn 250 <carol@elsewhere.test>", "vrfy 550 user unknown",
          "vrfy 550 user unknown"}},
        {{"--vrfy", "--users", "USERS"},
         {"vrfy:bob", "expn:alice", "vrfy:carol"},
         {"vrfy 250 <bob" + at, "expn 250 <alice" + at, "vrfy 550 user unknown"}},
        {{"--users", "USERS"},
         {"vrfy:alice", "expn:bob"},
         {"vrfy 550 user unknown", "expn 550 user unknown"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::vector<std::string> args = {"--dir", dir / "mail"};
        for (const std::string& a : c.args) args.push_back(a == "USERS" ? WriteUsersFile(dir) : a);
        HostProcess host(dir);
        ASSERT_TRUE(host.Start(args));
        std::vector<std::string> query = {"query", std::to_string(host.port())};
        query.insert(query.end(), c.asks.begin(), c.asks.end());
        const RunResult run = Smtplib(dir, query);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        std::vector<std::string> answers;
        std::istringstream lines(run.output);
        for (std::string line; std::getline(lines, line);) answers.push_back(line);
        EXPECT_EQ(answers, c.answers);
    }
}

// Python's mailbox module reads back what ovt-smtpd appended to an mbox:
// exactly the messages sent, each with its bare sender on the From line, and
// bodies with lines that begin with "From " unquoted to what was sent.
TEST(Smtplib, MailboxModuleReadsTheMboxBack) {
    OVT_REQUIRE_TOOL("python3", "python3");
    TempDir dir;
    HostProcess host(dir);
    const std::string mbox = dir / "mailbox";
    // The reader's view of the bodies is what is compared: no Received line.
    ASSERT_TRUE(host.Start({"--mbox", mbox, "--no-envelope-lines", "--no-received"}));
    const std::string script =
        (std::filesystem::path(__FILE__).parent_path() / "mailbox_client.py").string();
    const RunResult sent = RunToEnd(dir, {"python3", script, "send", std::to_string(host.port())});
    ASSERT_EQ(sent.exitCode, 0) << sent.output;
    ASSERT_TRUE(host.WaitForStdout(" Disconnected"));
    EXPECT_EQ(LinesWith(host.Stdout(), " MailReceived accepted").size(), 3u) << host.Stdout();
    const RunResult read = RunToEnd(dir, {"python3", script, "read", mbox});
    EXPECT_EQ(read.exitCode, 0) << read.output << "\n" << ReadFile(mbox);
    EXPECT_EQ(read.output, "read 3\n");
}

// A client left idle past --timeout gets the transient 421, so that a
// relaying client keeps its mail and tries again.
TEST(Smtplib, AnIdleClientIsToldWith421) {
    OVT_REQUIRE_TOOL("python3", "python3");
    TempDir dir;
    HostProcess host(dir);
    ASSERT_TRUE(host.Start({"--dir", dir / "mail", "--timeout", "1"}));
    const RunResult run = Smtplib(dir, {"idle", std::to_string(host.port()), "2"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, "idle 421 timeout value exceeded... bye...\n");
}

// smtplib announces the size once SIZE is offered, and is refused before any
// data above --max-size; nothing of the refused message is stored.
TEST(Smtplib, SizeIsAnnouncedAndRefusedAboveTheLimit) {
    OVT_REQUIRE_TOOL("python3", "python3");
    TempDir dir;
    HostProcess host(dir);
    ASSERT_TRUE(host.Start({"--dir", dir / "mail", "--max-size", "1000", "--no-envelope-lines"}));
    const std::string port = std::to_string(host.port());
    const RunResult over = Smtplib(dir, {"sized", port, "1001"});
    EXPECT_EQ(over.output, "offered 1000\nrefused 552\n");
    EXPECT_TRUE(ListDir(dir / "mail").empty());
    const RunResult fits = Smtplib(dir, {"sized", port, "1000"});
    EXPECT_EQ(fits.output, "offered 1000\nsent\n");
    ASSERT_TRUE(host.WaitForStdout(" MailReceived accepted "));
    EXPECT_EQ(ListDir(dir / "mail").size(), 1u);
}

// smtplib sends a UTF-8 address only to a server that offers SMTPUTF8.
TEST(Smtplib, Utf8AddressesOnceSmtpUtf8IsOffered) {
    OVT_REQUIRE_TOOL("python3", "python3");
    for (const bool offered : {false, true}) {
        TempDir dir;
        HostProcess host(dir);
        std::vector<std::string> options = {"--dir", dir / "mail"};
        if (offered) options.push_back("--smtputf8");
        ASSERT_TRUE(host.Start(options));
        const RunResult run = Smtplib(dir, {"utf8", std::to_string(host.port()),
                                            "j\xc3\xb6rg@client.test", "r\xc3\xa9@example.org"});
        EXPECT_EQ(run.output, offered ? "sent\n" : "not offered\n");
        if (!offered) continue;
        ASSERT_TRUE(host.WaitForStdout(" MailReceived accepted "));
        EXPECT_EQ(LinesWith(host.Stdout(), " MailTo <r\xc3\xa9@example.org> allow").size(), 1u)
            << host.Stdout();
    }
}

}  // namespace
}  // namespace ovt::host::test
