// swaks against ovt-smtpd: whole transactions into a mailbox, the recipient
// policy, and authentication with each mechanism.
#include "host_harness.h"

namespace ovt::host::test {
namespace {

// Callers' options follow the fixed ones. args is taken by value because the common prefix is
// inserted into it before the run. The timeout makes swaks give up on a server that stops
// answering, so the test fails instead of hanging.
RunResult Swaks(const TempDir& dir, int port, std::vector<std::string> args) {
    args.insert(args.begin(), {"swaks", "--server", "127.0.0.1:" + std::to_string(port), "--helo",
                               "client.test", "--from", "sender@client.test", "--timeout", "20"});
    return RunToEnd(dir, args);
}

// swaks sends the lines of --data with CR LF and stuffs their dots itself;
// the data is given without a last line end, which swaks adds.
std::string WriteSwaksData(const TempDir& dir, std::string_view lfText) {
    // The name is fixed, so a second call with the same directory overwrites the first data. The
    // leading @ in the result tells swaks to read the message from that file.
    const std::string path = dir / "data";
    WriteFile(path, lfText);
    return "@" + path;
}

// One host serves two swaks runs, so the second message has to be appended after the first. The
// mailbox is then walked from its first byte to its last, which also shows that nothing stands
// between or after the messages.
TEST(Swaks, TransactionsAppendToTheMailbox) {
    OVT_REQUIRE_TOOL("swaks", "swaks");
    TempDir dir;
    HostProcess host(dir);
    const std::string mbox = dir / "mailbox";
    ASSERT_TRUE(host.Start({"--mbox", mbox}));
    const std::string data =
        WriteSwaksData(dir, "Subject: mbox\n\nFrom the start of a line\n.leading dot\n\nend");
    // A body line that starts with "From " is quoted in the mailbox.
    const std::string body = "Subject: mbox\n\n>From the start of a line\n.leading dot\n\nend\n";

    // The two clock readings bracket both deliveries. The time parsed from each From line must lie
    // between them, with one second of slack on either side for whole-second rounding.
    const std::time_t before = std::time(nullptr);
    for (const char* mode : {"--no-pipeline", "--pipeline"}) {
        const RunResult run =
            Swaks(dir, host.port(), {"--to", "rcpt@example.org", "--data", data, mode});
        ASSERT_EQ(run.exitCode, 0) << mode << "\n" << run.output;
    }
    ASSERT_TRUE(host.WaitForStdout("MailReceived accepted"));
    const std::time_t after = std::time(nullptr);

    // Each message: the From line, the body, and the empty line that closes it,
    // with LF line ends.
    const std::string content = ReadFile(mbox);
    // pos is the offset of the first byte not yet checked. Each round moves it past the From line,
    // the Received header, the body and the closing empty line, so the next round starts at the
    // next From line.
    size_t pos = 0;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("message " + std::to_string(i + 1));
        std::string sender;
        std::time_t when = 0;
        size_t length = 0;
        // length covers the From line with its line end: once it is added to pos, the text there
        // must begin directly with "Received:".
        ASSERT_TRUE(ParseFromLine(std::string_view(content).substr(pos), &sender, &when, &length))
            << content.substr(pos, 80);
        EXPECT_EQ(sender, "sender@client.test");
        EXPECT_GE(when, before - 1);
        EXPECT_LE(when, after + 1);
        pos += length;
        // The program's Received line follows the From line.
        const std::string rest = content.substr(pos);
        ASSERT_TRUE(rest.starts_with("Received: from client.test ([127.0.0.1])\n")) << rest;
        // rest runs to the end of the mailbox, but the difference of the two sizes is just what
        // was stripped. If rest has 500 bytes and 420 remain without the header, pos moves on by
        // 80.
        pos += rest.size() - WithoutReceived(rest).size();
        // body already ends with a line end, so the one extra byte is the empty line. A mailbox
        // that is too short gives a shorter substr and fails here, which keeps pos within content
        // for the next round.
        ASSERT_EQ(content.substr(pos, body.size() + 1), body + "\n");
        pos += body.size() + 1;
    }
    EXPECT_EQ(pos, content.size());
    // Nothing of the messages is left beside the mailbox: only the test's own files.
    for (const std::string& name : ListDir(dir.path())) {
        // rfind with position 0 tests for a prefix. A lock or temporary file left by the delivery
        // would match none of these names.
        const bool ours = name == "mailbox" || name == "data" || name.rfind("host.", 0) == 0 ||
                          name.rfind("output-", 0) == 0;
        EXPECT_TRUE(ours) << "left in the mailbox's directory: " << name;
    }
}

TEST(Swaks, AcceptDomainRefusesOtherRecipients) {
    OVT_REQUIRE_TOOL("swaks", "swaks");
    // exitCode is that of swaks: 0 as long as one recipient is accepted, 24 when none is. The rows
    // show that the domain is compared without regard to case and as a whole: neither a subdomain
    // nor a longer name that begins with it matches.
    const struct {
        const char* to;
        int exitCode;
        size_t stored;
        std::vector<std::string> refused;
    } cases[] = {
        {"bob@EXAMPLE.org,eve@other.org", 0, 1, {"eve@other.org"}},
        {"carol@sub.example.org", 24, 0, {"carol@sub.example.org"}},
        {"eve@example.org.evil.test", 24, 0, {"eve@example.org.evil.test"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        // A new directory and host for each case let the log and the stored files be counted from
        // zero.
        TempDir dir;
        HostProcess host(dir);
        ASSERT_TRUE(host.Start({"--dir", dir / "mail", "--accept-domain", "Example.ORG"}));
        const RunResult run = Swaks(
            dir, host.port(), {"--to", c.to, "--data", WriteSwaksData(dir, "Subject: t\n\nbody")});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        // Each refusal must show on both sides: as the 550 reply in the client's transcript and as
        // exactly one deny line in the host's log.
        for (const std::string& address : c.refused) {
            EXPECT_NE(run.output.find("550 user <" + address + "> cannot receive mail"),
                      std::string::npos)
                << run.output;
            EXPECT_EQ(LinesWith(host.Stdout(), " MailTo <" + address + "> deny").size(), 1u);
        }
        // The files are counted after the session has ended, so that a message stored late would
        // not be missed.
        ASSERT_TRUE(host.WaitForStdout(" Disconnected"));
        EXPECT_EQ(ListDir(dir / "mail").size(), c.stored);
    }
}

TEST(Swaks, AuthenticationWithEachMechanism) {
    OVT_REQUIRE_TOOL("swaks", "swaks");
    const std::vector<std::string> required = {"--auth", "login,plain,cram-md5", "--require-auth"};
    const std::vector<std::string> anyRequired = {"--require-auth"};
    const std::vector<std::string> loginOnly = {"--auth", "login", "--require-auth"};
    const struct {
        // A reference to one of the three option lists above, which must outlive the table.
        const std::vector<std::string>& server;
        const char* mechanism;  // nullptr: no AUTH
        const char* user;
        const char* password;
        // 28 stands for failed authentication, also when the server does not offer the mechanism
        // asked for. 23 comes from the row that sends mail without AUTH and is refused.
        int exitCode;
        const char* expected;  // in swaks's transcript, or in the host's log
    } cases[] = {
        {required, "LOGIN", "alice", "wonderland", 0, "Authenticate alice LOGIN allow"},
        {required, "PLAIN", "bob", "s3cret", 0, "Authenticate bob PLAIN allow"},
        {required, "CRAM-MD5", "alice", "wonderland", 0, "Authenticate alice CRAM-MD5 allow"},
        {required, "LOGIN", "alice", "not-wonderland", 28,
         "Authenticate alice LOGIN deny (wrong secret)"},
        {required, "PLAIN", "bob", "not-s3cret", 28, "Authenticate bob PLAIN deny (wrong secret)"},
        {required, "CRAM-MD5", "alice", "not-wonderland", 28,
         "Authenticate alice CRAM-MD5 deny (wrong secret)"},
        {required, "PLAIN", "mallory", "s3cret", 28,
         "Authenticate mallory PLAIN deny (unknown user)"},
        // bob's secret is a hash: CRAM-MD5 cannot be checked against it.
        {required, "CRAM-MD5", "bob", "s3cret", 28,
         "Authenticate bob CRAM-MD5 deny (CRAM-MD5 needs a {plain} secret)"},
        {required, nullptr, "", "", 23, "530 Authentication required"},
        // Without named mechanisms --require-auth takes any of the three.
        {anyRequired, "CRAM-MD5", "alice", "wonderland", 0, "Authenticate alice CRAM-MD5 allow"},
        // Only LOGIN was named: EHLO offers nothing else.
        {loginOnly, "PLAIN", "alice", "wonderland", 28, "<-  250-AUTH LOGIN\n"},
        {loginOnly, "LOGIN", "alice", "wonderland", 0, "Authenticate alice LOGIN allow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mechanism != nullptr ? c.mechanism : "no AUTH") + " " + c.user +
                     "/" + c.password + " with " + c.server[c.server.size() - 1]);
        TempDir dir;
        HostProcess host(dir);
        std::vector<std::string> args = {"--dir", dir / "mail", "--users", WriteUsersFile(dir)};
        args.insert(args.end(), c.server.begin(), c.server.end());
        ASSERT_TRUE(host.Start(args));
        std::vector<std::string> client = {"--to", "rcpt@example.org", "--data",
                                           WriteSwaksData(dir, "Subject: auth\n\nbody")};
        // Without a mechanism the auth options must be left out altogether: a std::string cannot
        // be built from a null pointer.
        if (c.mechanism != nullptr) {
            client.insert(client.end(), {"--auth", c.mechanism, "--auth-user", c.user,
                                         "--auth-password", c.password});
        }
        const RunResult run = Swaks(dir, host.port(), client);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        ASSERT_TRUE(host.WaitForStdout(" Disconnected"));
        // Taken after the disconnect, so that this one copy of the log holds the whole session for
        // the checks below.
        const std::string out = host.Stdout();
        EXPECT_TRUE(run.output.find(c.expected) != std::string::npos ||
                    out.find(c.expected) != std::string::npos)
            << "no \"" << c.expected << "\" in\n"
            << run.output << "\n"
            << out;
        // A message is stored exactly when swaks succeeded; a refused login must leave the
        // directory empty.
        EXPECT_EQ(ListDir(dir / "mail").size(), c.exitCode == 0 ? 1u : 0u);
        // This also covers the wrong passwords of the failing rows. An empty password is skipped,
        // since an empty string is found in any text.
        if (*c.password != '\0') ExpectNoSecrets(out, c.password);
    }
}

}  // namespace
}  // namespace ovt::host::test
