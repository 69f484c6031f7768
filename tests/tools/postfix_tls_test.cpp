// Postfix as a client: a throw-away instance of its own (configuration and
// queue in a temporary directory, no listener of its own) relays a message
// into ovt-smtpd with smtp_tls_security_level = encrypt.
#include "host_harness.h"
#include "support/postfix_instance.h"

namespace ovt::host::test {
namespace {

using ::ovt::test::kPostfix;
using ::ovt::test::PostfixInstance;
constexpr const char* kSendmail = ::ovt::test::kPostfixSendmail;

// A relaying instance without a listener of its own.
std::string RelayTo(int relayPort) {
    return "master_service_disable = inet\n"
           "relayhost = [127.0.0.1]:" +
           std::to_string(relayPort) +
           "\n"
           "smtp_tls_security_level = encrypt\n"
           "smtp_tls_loglevel = 1\n";
}

TEST(PostfixTls, RelaysIntoTheHostProgramOverStartTls) {
    ASSERT_EQ(access(kPostfix, X_OK), 0)
        << "Postfix is not installed: scripts/test.sh installs it (install_postfix)";
    ASSERT_EQ(geteuid(), 0u) << "a private Postfix instance needs root to run its master";
    TempDir dir;
    // -nodes leaves the key without a passphrase, so the server can load it unattended.
    const RunResult made =
        RunToEnd(dir, {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir / "key.pem", "-out",
                       dir / "cert.pem", "-days", "1", "-subj", "/CN=localhost"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    HostProcess host(dir);
    const std::string mail = dir / "mail";
    ASSERT_TRUE(host.Start({"--dir", mail, "--tls-cert", dir / "cert.pem", "--tls-key",
                            dir / "key.pem", "--require-tls"}));

    PostfixInstance postfix(dir.path());
    ASSERT_TRUE(postfix.Start(RelayTo(host.port())));
    // sendmail exits once the message is queued, so exit code 0 says nothing yet about delivery.
    const RunResult sent = RunToEnd(
        dir, {kSendmail, "-C", postfix.conf(), "-f", "sender@client.test", "rcpt@example.org"},
        "Subject: through Postfix\n\nrelayed over TLS\n");
    ASSERT_EQ(sent.exitCode, 0) << sent.output;

    // Delivery runs in Postfix's own daemons, hence the wait of up to 20 seconds; the mail log is
    // printed to explain a failure.
    ASSERT_TRUE(host.WaitForStdout("MailReceived accepted", 20000))
        << host.Stdout() << postfix.Maillog();
    const std::string log = postfix.Maillog();
    EXPECT_NE(log.find("TLS connection established to 127.0.0.1"), std::string::npos) << log;
    const auto names = ListDir(mail);
    ASSERT_EQ(names.size(), 1u);
    const std::string stored = ReadFile(mail + "/" + names[0]);
    // The text went in with bare LF; SMTP carries CRLF, and the stored file keeps it.
    EXPECT_NE(stored.find("Subject: through Postfix\r\n"), std::string::npos) << stored;
    EXPECT_NE(stored.find("relayed over TLS\r\n"), std::string::npos) << stored;
}

}  // namespace
}  // namespace ovt::host::test
