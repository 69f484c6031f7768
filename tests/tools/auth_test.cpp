// ovt-smtpd's authentication: what EHLO offers for each set of options,
// the combinations refused at start, and the limit of failed attempts.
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
        // The component offers all three when AUTH is optional.
        {{"--users", "USERS", "--auth", "login"}, "add --require-auth"},
        {{"--users", "HASHED"}, "add --require-auth"},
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

}  // namespace
}  // namespace ovt::host::test
