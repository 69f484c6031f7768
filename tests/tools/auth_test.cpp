// ovt-smtpd's authentication: what EHLO offers for each set of options,
// the combinations refused at start, and the limits of failed attempts, per
// connection and per client address.
#include "host_harness.h"

namespace ovt::host::test {
namespace {

// The AUTH line of the EHLO reply ("" when there is none).
std::string EhloAuthLine(int port) {
    RawClient client(port);
    client.ReadUntil("220 ");
    client.Send("EHLO client.test\r\n");
    const std::string reply = client.ReadUntil("250 ");
    const size_t at = reply.find("250-AUTH ");
    return at == std::string::npos ? "" : reply.substr(at + 4, reply.find("\r\n", at) - at - 4);
}

TEST(HostAuth, EhloOffersExactlyWhatIsAccepted) {
    const struct {
        std::vector<std::string> args;  // USERS and HASHED stand for the two users files
        const char* offered;
    } cases[] = {
        {{}, ""},
        {{"--users", "USERS"}, "AUTH LOGIN PLAIN CRAM-MD5"},
        {{"--users", "USERS", "--auth", "none"}, ""},
        {{"--users", "USERS", "--auth", "plain", "--require-auth"}, "AUTH PLAIN"},
        {{"--users", "USERS", "--require-auth"}, "AUTH LOGIN PLAIN CRAM-MD5"},
        // Without a {plain} secret CRAM-MD5 cannot be checked, so it is not offered.
        {{"--users", "HASHED", "--require-auth"}, "AUTH LOGIN PLAIN"},
        // AUTH optional offers the same sets.
        {{"--users", "HASHED"}, "AUTH LOGIN PLAIN"},
        {{"--users", "USERS", "--auth", "login"}, "AUTH LOGIN"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::vector<std::string> args = {"--dir", dir / "mail"};
        std::string trace;
        for (const std::string& a : c.args) {
            args.push_back(a == "USERS"    ? WriteUsersFile(dir)
                           : a == "HASHED" ? WriteHashOnlyUsersFile(dir)
                                           : a);
            trace += a + " ";
        }
        SCOPED_TRACE(trace);
        HostProcess host(dir);
        ASSERT_TRUE(host.Start(args));
        EXPECT_EQ(EhloAuthLine(host.port()), c.offered);
    }
}

TEST(HostAuth, RefusesOptionsItCannotServeExactly) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--users", "USERS", "--auth", "none", "--require-auth"}, "no client could ever send"},
        {{"--users", "HASHED", "--auth", "cram-md5", "--require-auth"},
         "needs a user with a {plain}"},
        {{"--users", "HASHED", "--auth", "login,cram-md5"}, "needs a user with a {plain}"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::vector<std::string> argv = {ProgramPath(), "--listen",
                                         "127.0.0.1:" + std::to_string(FreePort()), "--dir",
                                         dir / "mail"};
        for (const std::string& a : c.args) {
            argv.push_back(a == "USERS"    ? WriteUsersFile(dir)
                           : a == "HASHED" ? WriteHashOnlyUsersFile(dir)
                                           : a);
        }
        const RunResult run = RunToEnd(dir, argv);
        EXPECT_EQ(run.exitCode, 2) << c.message << ": " << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos)
            << "expected \"" << c.message << "\" in: " << run.output;
        EXPECT_EQ(run.output.find("listening on"), std::string::npos) << run.output;
    }
}

// AUTH offered and not required, checked against a SHA-512 crypt(3) hash in
// a users file its group may read (mode 0640): a client may send without
// AUTH, and one that logs in with PLAIN gets 235; LOGIN is not offered.
TEST(HostAuth, OptionalAuthWithAHashedSecret) {
    OVT_REQUIRE_TOOL("python3", "python3");
    TempDir dir;
    const std::string users = WriteHashOnlyUsersFile(dir);
    chmod(users.c_str(), 0640);
    HostProcess host(dir);
    ASSERT_TRUE(host.Start({"--dir", dir / "mail", "--users", users, "--auth", "plain"}));
    EXPECT_EQ(LinesWith(host.Stdout(), "AUTH PLAIN, optional").size(), 1u) << host.Stdout();
    EXPECT_EQ(EhloAuthLine(host.port()), "AUTH PLAIN");
    const std::string port = std::to_string(host.port());
    const RunResult login =
        RunToEnd(dir, {"python3", SmtpClientScript(), "login", port, "bob", "s3cret"});
    EXPECT_EQ(login.output, "login 235\nquit 221\n");
    const RunResult wrong =
        RunToEnd(dir, {"python3", SmtpClientScript(), "login", port, "bob", "wrong"});
    EXPECT_EQ(wrong.output.substr(0, 12), "refused 535\n") << wrong.output;
    WriteFile(dir / "message", "Subject: no auth\r\n\r\nbody\r\n");
    const RunResult sent = RunToEnd(dir, {"python3", SmtpClientScript(), "send", port,
                                          "a@client.test", dir / "message", "b@example.org"});
    EXPECT_EQ(sent.output, "sent, refused: []\n");
    ASSERT_TRUE(host.WaitForStdout(" MailReceived accepted"));
}

TEST(HostAuth, PipelinedWrongAttemptsEndAtTheLimit) {
    TempDir dir;
    HostProcess host(dir);
    ASSERT_TRUE(host.Start({"--dir", dir / "mail", "--users", WriteUsersFile(dir), "--auth",
                            "login,plain", "--require-auth", "--auth-failure-delay", "300"}));
    RawClient guesser(host.port());
    ASSERT_NE(guesser.ReadUntil("220 ").find("220 "), std::string::npos);
    // 300 guesses for bob (a crypt(3) hash) in one write: "\0bob\0wrong".
    std::string lines = "EHLO client.test\r\n";
    for (int i = 0; i < 300; ++i) lines += "AUTH PLAIN AGJvYgB3cm9uZw==\r\n";
    guesser.Send(lines);

    // Another client is greeted and served while the failures' answers wait.
    RawClient other(host.port());
    EXPECT_NE(other.ReadUntil("220 ").find("220 "), std::string::npos);
    EXPECT_LT(LinesWith(host.Stdout(), " Authenticate bob PLAIN deny").size(), 3u) << host.Stdout();

    const std::string answers = guesser.ReadUntil("421 ");
    EXPECT_EQ(LinesWith(answers, "535 ").size(), 3u) << answers;
    EXPECT_NE(answers.find("421 Too many authentication failures"), std::string::npos);
    // The connection was closed, and the guesses after the third never
    // reached a password check.
    ASSERT_TRUE(host.WaitForStdout(" s1 127.0.0.1 Disconnected")) << host.Stdout();
    EXPECT_EQ(LinesWith(host.Stdout(), " Authenticate bob PLAIN deny (wrong secret)").size(), 3u);
    other.Send("QUIT\r\n");
    EXPECT_NE(other.ReadUntil("221 ").find("221 "), std::string::npos);
}

// "\0alice\0wonderland" and "\0alice\0wrong".
constexpr const char* kAliceRight = "AUTH PLAIN AGFsaWNlAHdvbmRlcmxhbmQ=\r\n";
constexpr const char* kAliceWrong = "AUTH PLAIN AGFsaWNlAHdyb25n\r\n";

// One connection's EHLO and one AUTH, pipelined; the AUTH's answer (the
// line after the EHLO reply's last).
std::string AuthOnce(int port, const char* auth, const char* source = "127.0.0.1") {
    RawClient client(port, source);
    client.ReadUntil("220 ");
    client.Send(std::string("EHLO client.test\r\n") + auth + "QUIT\r\n");
    std::string dialog = client.ReadUntil("221 ");
    const size_t ehloEnd = dialog.find("\r\n250 ");
    if (ehloEnd == std::string::npos) return dialog;
    const size_t start = dialog.find("\r\n", ehloEnd + 2) + 2;
    return dialog.substr(start, dialog.find("\r\n", start) - start);
}

TEST(HostAuth, AnAddressThatFailedTooOftenIsRefusedWithoutACheckUntilTheWindowHasPassed) {
    TempDir dir;
    HostProcess host(dir);
    ASSERT_TRUE(host.Start({"--dir", dir / "mail", "--users", WriteUsersFile(dir), "--require-auth",
                            "--auth-failure-delay", "0", "--max-auth-failures-per-address", "2",
                            "--auth-failure-window", "2"}));
    const int port = host.port();
    // Two failures, each in a connection of its own: the count spans them.
    EXPECT_EQ(AuthOnce(port, kAliceWrong).substr(0, 4), "535 ");
    EXPECT_EQ(AuthOnce(port, kAliceRight).substr(0, 4), "235 ");
    EXPECT_EQ(AuthOnce(port, kAliceWrong).substr(0, 4), "535 ");
    const auto limitReached = Clock::now();
    // Now even the right password is refused, and never checked.
    EXPECT_EQ(AuthOnce(port, kAliceRight),
              "454 4.7.0 Too many failed authentications from your address, try again later");
    EXPECT_EQ(LinesWith(host.Stdout(), "(refused without a check").size(), 1u) << host.Stdout();
    // Another address is checked as usual.
    EXPECT_EQ(AuthOnce(port, kAliceRight, "127.0.0.2").substr(0, 4), "235 ");
    // Once the window has passed since the last failure, the address is checked again.
    std::this_thread::sleep_until(limitReached + std::chrono::milliseconds(2300));
    EXPECT_EQ(AuthOnce(port, kAliceRight).substr(0, 4), "235 ");
    EXPECT_EQ(LinesWith(host.Stdout(), "(refused without a check").size(), 1u) << host.Stdout();
}

}  // namespace
}  // namespace ovt::host::test
