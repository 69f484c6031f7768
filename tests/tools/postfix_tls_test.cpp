// Postfix as a client: a throw-away instance of its own (configuration and
// queue in a temporary directory, no listener of its own) relays a message
// into ovt-smtpd with smtp_tls_security_level = encrypt.
#include <pwd.h>

#include "host_harness.h"

namespace ovt::host::test {
namespace {

// One message travels along a chain: sendmail puts it in the queue of a private Postfix instance,
// whose smtp client relays it to the HostProcess port over TLS, and the test then reads the stored
// file back. The order of the steps matters. The certificate must exist before the host starts,
// and the host must have its port before the Postfix configuration is written, because that
// configuration names the port as its relayhost. Both servers keep their files under one TempDir,
// so it is declared first and removed last.
constexpr const char* kPostfix = "/usr/sbin/postfix";
constexpr const char* kSendmail = "/usr/sbin/sendmail";

// The services a relaying instance needs, none of them listening on the
// network and none in a chroot.
constexpr const char* kMasterCf =
    "pickup    unix  n  -  n  1     1  pickup\n"
    "cleanup   unix  n  -  n  -     0  cleanup\n"
    "qmgr      unix  n  -  n  300   1  qmgr\n"
    "tlsmgr    unix  -  -  n  1000? 1  tlsmgr\n"
    "rewrite   unix  -  -  n  -     -  trivial-rewrite\n"
    "bounce    unix  -  -  n  -     0  bounce\n"
    "defer     unix  -  -  n  -     0  bounce\n"
    "trace     unix  -  -  n  -     0  bounce\n"
    "verify    unix  -  -  n  -     1  verify\n"
    "flush     unix  n  -  n  1000? 0  flush\n"
    "proxymap  unix  -  -  n  -     -  proxymap\n"
    "smtp      unix  -  -  n  -     -  smtp\n"
    "relay     unix  -  -  n  -     -  smtp\n"
    "showq     unix  n  -  n  -     -  showq\n"
    "error     unix  -  -  n  -     -  error\n"
    "retry     unix  -  -  n  -     -  error\n"
    "discard   unix  -  -  n  -     -  discard\n"
    "anvil     unix  -  -  n  -     1  anvil\n"
    "scache    unix  -  -  n  -     1  scache\n"
    "postlog   unix-dgram n  -  n  -  1  postlogd\n";

// An empty mydestination leaves no domain local, so the test's recipient goes to relayhost; the
// square brackets there turn off the MX lookup. The encrypt level refuses to deliver without TLS
// but does not verify the certificate, so a self-signed one will do. Postfix accepts a
// maillog_file only below one of maillog_file_prefixes, hence root appears there too.
std::string MainCf(const std::string& root, int relayPort) {
    return "compatibility_level = 3.6\n"
           "queue_directory = " +
           root +
           "/queue\n"
           "data_directory = " +
           root +
           "/data\n"
           "myhostname = postfix.test\n"
           "mydomain = postfix.test\n"
           "myorigin = postfix.test\n"
           "mydestination =\n"
           "alias_maps =\n"
           "alias_database =\n"
           "local_recipient_maps =\n"
           "inet_interfaces = loopback-only\n"
           "inet_protocols = ipv4\n"
           "master_service_disable = inet\n"
           "relayhost = [127.0.0.1]:" +
           std::to_string(relayPort) +
           "\n"
           "smtp_dns_support_level = disabled\n"
           "smtp_tls_security_level = encrypt\n"
           "smtp_tls_loglevel = 1\n"
           "syslog_name = postfix-ovt-test\n"
           "maillog_file_prefixes = " +
           root +
           "\n"
           "maillog_file = " +
           root + "/maillog\n";
}

// Signal 0 delivers nothing and only tests that the process exists. The pid > 0 guard matters
// because kill() takes 0 and negative values as process groups, or as every process for -1.
bool Running(pid_t pid) {
    return pid > 0 && kill(pid, 0) == 0;
}

// The instance's master, stopped by its pid when the test ends.
class PostfixInstance {
  public:
    // Keeps a reference to `dir`, so the TempDir must outlive this object.
    explicit PostfixInstance(const TempDir& dir) : dir_(dir), root_(dir / "postfix") {}
    ~PostfixInstance() {
        if (started_ && master_ <= 0) {
            // Started, but its pid was never read: stop it through its own command.
            RunToEnd(dir_, {kPostfix, "-c", conf(), "stop"});
            return;
        }
        if (!Running(master_)) return;
        kill(master_, SIGTERM);
        // The master detached itself during "postfix start" and is not a child of the test, so
        // waitpid cannot be used and its end is polled for.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Running(master_) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_FALSE(Running(master_)) << "the Postfix master " << master_ << " did not stop";
    }

    ::testing::AssertionResult Start(int relayPort) {
        const passwd* owner = getpwnam("postfix");
        if (owner == nullptr) return ::testing::AssertionFailure() << "no user postfix";
        // The daemons run as postfix and reach their queue through these.
        chmod(dir_.path().c_str(), 0755);
        // The empty entry comes first because it makes root_ itself, the parent of the other
        // three.
        for (const char* sub : {"", "/conf", "/queue", "/data"}) {
            mkdir((root_ + sub).c_str(), 0755);
        }
        if (chown((root_ + "/data").c_str(), owner->pw_uid, owner->pw_gid) != 0) {
            return ::testing::AssertionFailure() << "cannot hand the data directory to postfix";
        }
        // Mode 0644 instead of WriteFile's default 0600, so that daemons running as postfix can
        // read the configuration.
        WriteFile(conf() + "/main.cf", MainCf(root_, relayPort), 0644);
        WriteFile(conf() + "/master.cf", kMasterCf, 0644);
        // Set before the command runs, so the destructor also stops an instance whose start failed
        // halfway or whose pid never showed up.
        started_ = true;
        const RunResult run = RunToEnd(dir_, {kPostfix, "-c", conf(), "start"});
        if (run.exitCode != 0) {
            return ::testing::AssertionFailure() << "postfix start: " << run.output << Maillog();
        }
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            // The pid file holds the number right-aligned in a field, then a line end.
            const long pid =
                std::strtol(ReadFile(root_ + "/queue/pid/master.pid").c_str(), nullptr, 10);
            // A missing or empty pid file reads as "", which strtol turns into 0, so the loop
            // tries again; "   1234\n" gives 1234.
            if (pid > 0) {
                master_ = static_cast<pid_t>(pid);
                return ::testing::AssertionSuccess();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return ::testing::AssertionFailure() << "no master pid: " << Maillog();
    }

    std::string conf() const { return root_ + "/conf"; }
    std::string Maillog() const { return ReadFile(root_ + "/maillog"); }

  private:
    const TempDir& dir_;
    std::string root_;
    bool started_ = false;
    // Stays -1 until Start has read the pid file; together with started_ it decides how the
    // destructor stops the instance.
    pid_t master_ = -1;
};

TEST(PostfixTls, RelaysIntoTheHostProgramOverStartTls) {
    ASSERT_EQ(access(kPostfix, X_OK), 0)
        << "Postfix is not installed: scripts/test.sh installs it (install_postfix)";
    ASSERT_EQ(geteuid(), 0u) << "a private Postfix instance needs root to run its master";
    TempDir dir;
    // With -nodes the key is stored unencrypted, so no passphrase is needed to load it.
    const RunResult made =
        RunToEnd(dir, {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir / "key.pem", "-out",
                       dir / "cert.pem", "-days", "1", "-subj", "/CN=localhost"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    HostProcess host(dir);
    const std::string mail = dir / "mail";
    ASSERT_TRUE(host.Start({"--dir", mail, "--tls-cert", dir / "cert.pem", "--tls-key",
                            dir / "key.pem", "--require-tls"}));

    // Declared after host, so it is destroyed first and Postfix stops while its relay target still
    // runs.
    PostfixInstance postfix(dir);
    ASSERT_TRUE(postfix.Start(host.port()));
    // Exit status 0 only means that the message was queued; delivery happens later in the daemons,
    // which is why the host's output is waited for next.
    const RunResult sent = RunToEnd(
        dir, {kSendmail, "-C", postfix.conf(), "-f", "sender@client.test", "rcpt@example.org"},
        "Subject: through Postfix\n\nrelayed over TLS\n");
    ASSERT_EQ(sent.exitCode, 0) << sent.output;

    ASSERT_TRUE(host.WaitForStdout("MailReceived accepted", 20000))
        << host.Stdout() << postfix.Maillog();
    const std::string log = postfix.Maillog();
    EXPECT_NE(log.find("TLS connection established to 127.0.0.1"), std::string::npos) << log;
    const auto names = ListDir(mail);
    ASSERT_EQ(names.size(), 1u);
    const std::string stored = ReadFile(mail + "/" + names[0]);
    // The message was submitted with bare LF line ends; CR LF here shows the form it has after
    // passing through SMTP.
    EXPECT_NE(stored.find("Subject: through Postfix\r\n"), std::string::npos) << stored;
    EXPECT_NE(stored.find("relayed over TLS\r\n"), std::string::npos) << stored;
}

}  // namespace
}  // namespace ovt::host::test
