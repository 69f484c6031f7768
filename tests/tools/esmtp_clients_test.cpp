// Real clients of the ESMTP extensions: Exim sends BDAT to --chunking,
// Postfix's lmtp transport and Python's smtplib.LMTP deliver to --lmtp, and
// Postfix sends NOTIFY, ORCPT, RET and ENVID to --dsn.
#include <pwd.h>

#include "host_harness.h"
#include "support/postfix_instance.h"

namespace ovt::host::test {
namespace {

using ::ovt::test::kPostfix;
using ::ovt::test::PostfixInstance;
constexpr const char* kSendmail = ::ovt::test::kPostfixSendmail;

// Exim's binary as scripts/test.sh unpacks it (fetch_exim): Debian's package
// cannot be installed beside Postfix.
std::string EximPath() {
    // The path starts from this source file as the compiler was given it; if that was relative, it
    // holds only from the same working directory.
    return (std::filesystem::path(__FILE__).parent_path() / "../../build/exim/usr/sbin/exim4")
        .lexically_normal()
        .string();
}

// A throw-away Exim of the test's own: configuration, spool and log in `dir`,
// no daemon; each domain is routed to a port of ours.
class EximInstance {
  public:
    explicit EximInstance(const TempDir& dir) : dir_(dir) {}

    ::testing::AssertionResult Configure(const std::vector<std::pair<std::string, int>>& routes) {
        // Checked first, so that a missing binary is reported as such and not as a failed delivery
        // later.
        if (access(EximPath().c_str(), X_OK) != 0) {
            return ::testing::AssertionFailure()
                   << "no " << EximPath() << ": scripts/test.sh unpacks it (fetch_exim)";
        }
        const passwd* user = getpwnam("Debian-exim");
        if (user == nullptr) return ::testing::AssertionFailure() << "no user Debian-exim";
        // The spool and log below go to another user, who must be able to pass through this
        // directory to reach them.
        chmod(dir_.path().c_str(), 0755);
        for (const char* sub : {"spool", "log"}) {
            std::filesystem::create_directories(dir_ / sub);
            // Giving a directory to another user needs root; without it the test stops here with a
            // message.
            if (chown((dir_ / sub).c_str(), user->pw_uid, user->pw_gid) != 0) {
                return ::testing::AssertionFailure() << "cannot hand " << sub << " to Exim";
            }
        }
        // Exim replaces the %s in the log path by the log's name, which makes "mainlog", the file
        // that Log() reads. The empty keep_environment lets nothing of the caller's environment
        // through.
        std::string conf = "exim_path = " + EximPath() +
                           "\n"
                           "keep_environment =\n"
                           "primary_hostname = exim.test\n"
                           "qualify_domain = exim.test\n"
                           "spool_directory = " +
                           (dir_ / "spool") +
                           "\n"
                           "log_file_path = " +
                           (dir_ / "log") +
                           "/%slog\n"
                           "begin routers\n";
        // Router and transport take their names from the port: port 2525 gives to_2525 and t_2525.
        // Two routes must therefore not share a port. Without "self = send" Exim would not deliver
        // to an address that is its own host.
        for (const auto& [domain, port] : routes) {
            conf += "to_" + std::to_string(port) +
                    ":\n  driver = manualroute\n  domains = " + domain +
                    "\n  route_list = * 127.0.0.1\n  self = send\n  transport = t_" +
                    std::to_string(port) + "\n";
        }
        conf += "begin transports\n";
        // The smtp driver also refuses the local host unless allow_localhost is set. Chunking is
        // tried with every host, but used only where the server offers it, so the server's options
        // decide between BDAT and DATA.
        for (const auto& route : routes) {
            const std::string port = std::to_string(route.second);
            conf += "t_" + port + ":\n  driver = smtp\n  port = " + port +
                    "\n  allow_localhost\n  hosts_try_chunking = *\n";
        }
        conf += "begin retry\n* * F,1m,1m\n";
        // Exim rejects a configuration that group or others may write, so the mode matters.
        WriteFile(dir_ / "exim.conf", conf, 0644);
        return ::testing::AssertionSuccess();
    }

    // Submits a message and delivers it in the foreground.
    RunResult Send(const std::vector<std::string>& recipients, std::string_view message) {
        // With -odf the delivery attempts are over when the call returns. There is no -i, so a
        // line of a single dot would end the message early; lines that merely start with a dot are
        // fine.
        std::vector<std::string> argv = {EximPath(), "-C", dir_ / "exim.conf",
                                         "-odf",     "-f", "sender@exim.test"};
        argv.insert(argv.end(), recipients.begin(), recipients.end());
        return RunToEnd(dir_, argv, message);
    }
    std::string Log() const { return ReadFile(dir_ / "log/mainlog"); }

  private:
    // Only a reference: the TempDir must outlive this object.
    const TempDir& dir_;
};

// The one stored file of a --dir, after its MailReceived.
std::string OnlyStored(const std::string& mail) {
    // Any other count gives a text such as "(0 files)", which shows up in the failure message. Two
    // such texts can be equal, so a comparison of two results needs a further check of the
    // content.
    const auto names = ListDir(mail);
    return names.size() == 1 ? ReadFile(mail + "/" + names[0])
                             : "(" + std::to_string(names.size()) + " files)";
}

// One message to two recipients: Exim sends it in BDAT chunks to the program
// with --chunking and with DATA to one without; both store the same bytes.
TEST(EsmtpClients, EximSendsBdatAndTheStoredBytesAreWhatItSent) {
    TempDir eximDir, bdatDir, dataDir;
    HostProcess bdat(bdatDir), data(dataDir);
    // The two servers see different recipients and sessions. Without these options the lines added
    // to each file would differ, and the files could not be compared byte for byte.
    const std::vector<std::string> common = {"--no-envelope-lines", "--no-received", "--no-fsync"};
    std::vector<std::string> bdatArgs = {"--dir", bdatDir / "mail", "--chunking"};
    std::vector<std::string> dataArgs = {"--dir", dataDir / "mail"};
    bdatArgs.insert(bdatArgs.end(), common.begin(), common.end());
    dataArgs.insert(dataArgs.end(), common.begin(), common.end());
    ASSERT_TRUE(bdat.Start(bdatArgs));
    ASSERT_TRUE(data.Start(dataArgs));
    EximInstance exim(eximDir);
    // The ports are known only once both servers run, so Exim is configured after them.
    ASSERT_TRUE(exim.Configure({{"bdat.test", bdat.port()}, {"data.test", data.port()}}));

    // Lines DATA would change (dots, From) and 8-bit text, in several chunks.
    std::string message = "Subject: chunks\nContent-Type: text/plain; charset=utf-8\n\n";
    // The 4000 lines come to about 229,000 bytes, with 0 to 89 "x" at the end of each.
    for (int i = 0; i < 4000; ++i) {
        message += (i % 3 == 0   ? ".line "
                    : i % 3 == 1 ? "From line "
                                 : "l\xC3\xA4ne ") +
                   std::to_string(i) + " " + std::string(static_cast<size_t>(i % 90), 'x') + "\n";
    }
    const RunResult sent = exim.Send({"one@bdat.test", "two@data.test"}, message);
    ASSERT_EQ(sent.exitCode, 0) << sent.output << exim.Log();
    ASSERT_TRUE(bdat.WaitForStdout("MailReceived accepted")) << bdat.Stdout() << exim.Log();
    ASSERT_TRUE(data.WaitForStdout("MailReceived accepted")) << data.Stdout() << exim.Log();

    const std::string log = bdat.Stdout();
    // The log must show BDAT, a final chunk marked LAST and no DATA; otherwise equal files would
    // prove nothing about chunking.
    EXPECT_NE(log.find("Command BDAT "), std::string::npos) << log;
    EXPECT_NE(log.find(" LAST\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Command DATA"), std::string::npos) << log;
    EXPECT_NE(data.Stdout().find("Command DATA"), std::string::npos);
    const std::string byChunks = OnlyStored(bdatDir / "mail");
    const std::string byData = OnlyStored(dataDir / "mail");
    // Rules out that both sides are equal only because both are the short "(n files)" text.
    EXPECT_GT(byChunks.size(), 200000u);
    // EXPECT_TRUE on the comparison keeps a failure from printing both messages in full; the sizes
    // are given instead.
    EXPECT_TRUE(byChunks == byData)
        << byChunks.size() << " bytes by BDAT, " << byData.size() << " by DATA";
    EXPECT_NE(byChunks.find("\r\n.line 3 xxx\r\n"), std::string::npos);
    EXPECT_NE(byChunks.find("\r\nFrom line 4 "), std::string::npos);
}

// Postfix's lmtp transport delivers to --lmtp: every recipient's reply of
// its own, as its log tells.
TEST(EsmtpClients, PostfixDeliversOverLmtp) {
    ASSERT_EQ(access(kPostfix, X_OK), 0)
        << "Postfix is not installed: scripts/test.sh installs it (install_postfix)";
    ASSERT_EQ(geteuid(), 0u) << "a private Postfix instance needs root to run its master";
    TempDir dir;
    HostProcess host(dir);
    const std::string mail = dir / "mail";
    // The enhanced codes put the "2.0.0" into the reply that is looked for in Postfix's log below.
    ASSERT_TRUE(host.Start({"--dir", mail, "--lmtp", "--enhanced-status-codes"}));
    PostfixInstance postfix(dir.path());
    // Disabling the inet services keeps this Postfix from listening on any TCP port. The brackets
    // around the address turn off the MX lookup.
    ASSERT_TRUE(
        postfix.Start("master_service_disable = inet\n"
                      "default_transport = lmtp:inet:[127.0.0.1]:" +
                      std::to_string(host.port()) + "\n"));
    const RunResult sent = RunToEnd(dir,
                                    {kSendmail, "-C", postfix.conf(), "-f", "sender@client.test",
                                     "a@example.org", "b@example.org"},
                                    "Subject: over LMTP\n\nfor two\n");
    ASSERT_EQ(sent.exitCode, 0) << sent.output;
    // sendmail returns as soon as the message is queued, and the delivery follows on its own,
    // hence the long wait.
    ASSERT_TRUE(host.WaitForStdout("MailReceived accepted", 20000))
        << host.Stdout() << postfix.Maillog();
    EXPECT_NE(host.Stdout().find("Command LHLO "), std::string::npos) << host.Stdout();
    // Postfix logs each recipient's delivery once its own reply came.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    std::string log;
    // Running out of time is no failure here: the ASSERT in the next loop then reports the missing
    // recipient with the log.
    while (Clock::now() < deadline) {
        log = postfix.Maillog();
        if (log.find("to=<a@example.org>") != std::string::npos &&
            log.find("to=<b@example.org>") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const char* to : {"to=<a@example.org>", "to=<b@example.org>"}) {
        const size_t at = log.find(to);
        ASSERT_NE(at, std::string::npos) << log;
        // If the newline is not written yet, find gives npos and the length is still larger than
        // the rest, so substr takes all that is there.
        const std::string line = log.substr(at, log.find('\n', at) - at);
        // Postfix quotes the server's reply in the parentheses, so each recipient's line shows the
        // reply it got.
        EXPECT_NE(line.find("status=sent (250 2.0.0 message accepted"), std::string::npos) << line;
    }
    EXPECT_NE(OnlyStored(mail).find("for two\r\n"), std::string::npos);
}

// smtplib.LMTP: LHLO, a refused recipient at RCPT, and after the data one
// reply for each of the two accepted ones.
TEST(EsmtpClients, SmtplibLmtpGetsOneReplyPerAcceptedRecipient) {
    TempDir dir;
    HostProcess host(dir);
    ASSERT_TRUE(host.Start({"--dir", dir / "mail", "--lmtp", "--accept-domain", "example.org"}));
    // data() reads a single reply, the one for the first accepted recipient; getreply() fetches
    // the second. The refused recipient gets none after the data. The doubled backslashes reach
    // Python as its own escapes, while each plain \n ends a line of the script.
    const std::string script =
        "import smtplib, sys\n"
        "c = smtplib.LMTP('127.0.0.1', int(sys.argv[1]))\n"
        "code, _ = c.ehlo('client.test')\n"
        "print('LHLO', code, c.has_extn('pipelining'))\n"
        "c.mail('s@client.test')\n"
        "for to in ('a@example.org', 'x@elsewhere.test', 'b@example.org'):\n"
        "    print('RCPT', to, c.rcpt(to)[0])\n"
        "code, text = c.data(b'Subject: lmtp\\r\\n\\r\\nhello\\r\\n')\n"
        "print('REPLY', code, text.decode())\n"
        "code, text = c.getreply()\n"
        "print('REPLY', code, text.decode())\n"
        "print('NOOP', c.noop()[0])\n"
        "c.quit()\n";
    WriteFile(dir / "lmtp.py", script, 0644);
    const RunResult run = RunToEnd(dir, {"python3", dir / "lmtp.py", std::to_string(host.port())});
    ASSERT_EQ(run.exitCode, 0) << run.output << host.Stdout();
    // The whole output is compared, so the order of the replies counts as well as their codes.
    EXPECT_EQ(run.output,
              "LHLO 250 True\n"
              "RCPT a@example.org 250\n"
              "RCPT x@elsewhere.test 550\n"
              "RCPT b@example.org 250\n"
              "REPLY 250 message accepted for delivery\n"
              "REPLY 250 message accepted for delivery\n"
              "NOOP 250\n");
}

// Postfix sends DSN's parameters to --dsn; the JSON log line of the message has them.
TEST(EsmtpClients, PostfixSendsNotifyAndOrcpt) {
    ASSERT_EQ(access(kPostfix, X_OK), 0)
        << "Postfix is not installed: scripts/test.sh installs it (install_postfix)";
    ASSERT_EQ(geteuid(), 0u) << "a private Postfix instance needs root to run its master";
    TempDir dir;
    HostProcess host(dir);
    ASSERT_TRUE(host.Start({"--dir", dir / "mail", "--dsn", "--log-format", "json"}));
    PostfixInstance postfix(dir.path());
    ASSERT_TRUE(
        postfix.Start("master_service_disable = inet\n"
                      "relayhost = [127.0.0.1]:" +
                      std::to_string(host.port()) + "\n"));
    // The "+" in the envelope ID is deliberate: DSN sends it encoded as "+2B", and the log must
    // show it decoded.
    const RunResult sent =
        RunToEnd(dir,
                 {kSendmail, "-C", postfix.conf(), "-f", "sender@client.test", "-N",
                  "success,delay", "-R", "hdrs", "-V", "env+id-7", "rcpt@example.org"},
                 "Subject: with DSN\n\nnotify me\n");
    ASSERT_EQ(sent.exitCode, 0) << sent.output;
    ASSERT_TRUE(host.WaitForStdout("\"details\":\"accepted\"", 20000))
        << host.Stdout() << postfix.Maillog();
    const std::string out = host.Stdout();
    const size_t at = out.find("\"details\":\"accepted\"");
    // Cuts out the whole line around the match: with newlines at 10 and 50 it starts at 11 and is
    // 39 long. On the first line rfind gives npos, and the unsigned sums wrap to start 0 and the
    // right length.
    const std::string line =
        out.substr(out.rfind('\n', at) + 1, out.find('\n', at) - out.rfind('\n', at) - 1);
    EXPECT_NE(line.find("\"ret\":\"HDRS\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"envid\":\"env+id-7\""), std::string::npos) << line;
    // No ORCPT was given to sendmail; Postfix fills it in from the recipient's address.
    EXPECT_NE(line.find("\"dsn_recipients\":[{\"notify\":\"SUCCESS,DELAY\",\"orcpt\":"
                        "\"rfc822;rcpt@example.org\",\"recipient\":\"rcpt@example.org\"}]"),
              std::string::npos)
        << line;
    // Searches the whole output, since the parameter as sent stands in the log of the command and
    // not in the message's line.
    EXPECT_NE(out.find("NOTIFY=SUCCESS,DELAY"), std::string::npos) << "Postfix sent NOTIFY";
}

}  // namespace
}  // namespace ovt::host::test
