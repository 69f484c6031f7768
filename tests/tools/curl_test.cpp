// curl's SMTP upload against ovt-smtpd, with and without a login.
#include "host_harness.h"

namespace ovt::host::test {
namespace {

// Each case starts a server of its own, lets curl upload one message to it, then checks four
// things in turn: curl's exit code, one line of the server's log, the stored file and that the
// password stays out of the log.
TEST(Curl, UploadWithAndWithoutLogin) {
    OVT_REQUIRE_TOOL("curl", "curl");
    // The cases hold references to these two vectors, so both must live as long as the table.
    const std::vector<std::string> open = {};
    const std::vector<std::string> required = {"--auth", "login,plain,cram-md5", "--require-auth"};
    const struct {
        const std::vector<std::string>& server;
        const char* loginOptions;  // nullptr: no login; "+IR": with --sasl-ir
        const char* credentials;
        int exitCode;
        const char* logged;
    } cases[] = {
        {open, nullptr, "", 0, " MailTo <second@example.net> allow"},
        {required, "AUTH=PLAIN+IR", "alice:wonderland", 0, " Authenticate alice PLAIN allow"},
        // PLAIN without an initial response: the server answers 334 and takes the next line.
        {required, "AUTH=PLAIN", "alice:wonderland", 0, " Authenticate alice PLAIN allow"},
        {required, "AUTH=LOGIN+IR", "alice:wonderland", 0, " Authenticate alice LOGIN allow"},
        {required, "AUTH=LOGIN", "bob:s3cret", 0, " Authenticate bob LOGIN allow"},
        {required, "AUTH=CRAM-MD5", "alice:wonderland", 0, " Authenticate alice CRAM-MD5 allow"},
        // curl's "login denied".
        {required, "AUTH=PLAIN+IR", "alice:not-wonderland", 67, " Authenticate alice PLAIN deny"},
        {required, nullptr, "", 55, " Command MAIL FROM:<sender@client.test>"},
    };
    // Two lines start with a dot. SMTP doubles such a dot on the wire, so ".." travels as "..."
    // and must be stored as ".." again.
    const std::string message =
        "From: sender@client.test\r\nSubject: curl\r\n\r\n.a dot curl stuffs\r\n..\r\nlast\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.loginOptions != nullptr ? c.loginOptions : "no login") + " " +
                     c.credentials);
        // A new directory and server for each case keep the counts of files and log lines below
        // from mixing with those of earlier cases.
        TempDir dir;
        HostProcess host(dir);
        const std::string mail = dir / "mail";
        std::vector<std::string> args = {"--dir", mail, "--users", WriteUsersFile(dir)};
        args.insert(args.end(), c.server.begin(), c.server.end());
        ASSERT_TRUE(host.Start(args));
        WriteFile(dir / "message", message);

        std::vector<std::string> curl = {"curl",
                                         "-sS",
                                         "--max-time",
                                         "20",
                                         "smtp://127.0.0.1:" + std::to_string(host.port()),
                                         "--mail-from",
                                         "sender@client.test",
                                         "--mail-rcpt",
                                         "first@example.org",
                                         "--mail-rcpt",
                                         "second@example.net",
                                         "-T",
                                         dir / "message"};
        if (c.loginOptions != nullptr) {
            std::string options = c.loginOptions;
            // "AUTH=PLAIN+IR" has its marker at index 10: the erase leaves "AUTH=PLAIN" for curl,
            // and the marker turns into a flag of its own.
            if (const size_t ir = options.find("+IR"); ir != std::string::npos) {
                options.erase(ir);
                curl.push_back("--sasl-ir");
            }
            curl.insert(curl.end(), {"--login-options", options, "--user", c.credentials});
        }
        const RunResult run = RunToEnd(dir, curl);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        // The log is read only after the session has ended, so that a line written late cannot be
        // missed.
        ASSERT_TRUE(host.WaitForStdout(" Disconnected"));
        const std::string out = host.Stdout();
        EXPECT_EQ(LinesWith(out, c.logged).size(), 1u) << out;

        const auto names = ListDir(mail);
        // This has to be an ASSERT, as names[0] is read below. A refused upload must leave no file
        // at all.
        ASSERT_EQ(names.size(), c.exitCode == 0 ? 1u : 0u);
        if (c.exitCode == 0) {
            EXPECT_EQ(
                WithoutReceived(ReadFile(mail + "/" + names[0])),
                EnvelopeLines("sender@client.test", {"first@example.org", "second@example.net"}) +
                    message);
        }
        const std::string credentials = c.credentials;
        // From "alice:wonderland" the part after the colon, "wonderland", is looked for. The case
        // of the wrong password is checked too.
        if (!credentials.empty())
            ExpectNoSecrets(out, credentials.substr(credentials.find(':') + 1));
    }
}

}  // namespace
}  // namespace ovt::host::test
