// Real clients deliver to ovt-smtpd over TLS, STARTTLS and implicit, with a
// throw-away certificate made by the openssl command for each test.
#include "host_harness.h"

namespace ovt::host::test {
namespace {

struct Identity {
    std::string certificate;
    std::string key;
};

// A self-signed ECDSA P-256 certificate for localhost, as the README makes it.
Identity MakeIdentity(const TempDir& dir) {
    Identity id{dir / "cert.pem", dir / "key.pem"};
    const RunResult run = RunToEnd(
        dir, {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
              "-nodes", "-keyout", id.key, "-out", id.certificate, "-days", "1", "-subj",
              "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return id;
}

std::string SmtpTlsClientScript() {
    return (std::filesystem::path(__FILE__).parent_path() / "smtp_tls_client.py").string();
}

const std::string kMessage = "From: sender@client.test\r\nSubject: over TLS\r\n\r\nbody\r\n";

// One client run: its command line from the port and the message file.
struct ClientCase {
    const char* name;
    const char* tool;
    const char* package;
    std::vector<std::string> (*command)(int port, const std::string& message);
};

std::vector<std::string> SwaksStartTls(int port, const std::string& message) {
    return {"swaks",
            "--server",
            "127.0.0.1:" + std::to_string(port),
            "--tls",
            "--helo",
            "client.test",
            "--from",
            "sender@client.test",
            "--to",
            "rcpt@example.org",
            "--data",
            "@" + message,
            "--timeout",
            "20"};
}
std::vector<std::string> SwaksImplicit(int port, const std::string& message) {
    std::vector<std::string> args = SwaksStartTls(port, message);
    args[3] = "--tlsc";
    return args;
}
std::vector<std::string> Curl(const std::string& url, const std::string& message) {
    return {"curl",
            "-sS",
            "--max-time",
            "20",
            "--insecure",
            "--ssl-reqd",
            url,
            "--mail-from",
            "sender@client.test",
            "--mail-rcpt",
            "rcpt@example.org",
            "-T",
            message};
}
std::vector<std::string> CurlStartTls(int port, const std::string& message) {
    return Curl("smtp://127.0.0.1:" + std::to_string(port), message);
}
std::vector<std::string> CurlImplicit(int port, const std::string& message) {
    return Curl("smtps://127.0.0.1:" + std::to_string(port), message);
}
std::vector<std::string> SmtplibStartTls(int port, const std::string& message) {
    return {"python3", SmtpTlsClientScript(), "starttls", std::to_string(port), message};
}
std::vector<std::string> SmtplibImplicit(int port, const std::string& message) {
    return {"python3", SmtpTlsClientScript(), "ssl", std::to_string(port), message};
}

void DeliverWith(const ClientCase& c, const std::vector<std::string>& tlsOptions) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(HaveTool(c.tool)) << c.tool << " is not installed: install the Debian package "
                                  << c.package << " (scripts/test.sh installs the test packages)";
    TempDir dir;
    const Identity id = MakeIdentity(dir);
    HostProcess host(dir);
    const std::string mail = dir / "mail";
    std::vector<std::string> args = {"--dir",        mail,        "--tls-cert",
                                     id.certificate, "--tls-key", id.key};
    args.insert(args.end(), tlsOptions.begin(), tlsOptions.end());
    ASSERT_TRUE(host.Start(args));
    const std::string message = dir / "message";
    WriteFile(message, kMessage);

    const RunResult run = RunToEnd(dir, c.command(host.port(), message));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    ASSERT_TRUE(host.WaitForStdout("MailReceived accepted")) << host.Stdout();
    const auto names = ListDir(mail);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_NE(ReadFile(mail + "/" + names[0]).find("Subject: over TLS\r\n\r\nbody\r\n"),
              std::string::npos);
}

// --require-tls: the message can only have come over TLS.
TEST(TlsClients, DeliverWithStartTls) {
    const ClientCase cases[] = {
        {"swaks --tls", "swaks", "swaks", SwaksStartTls},
        {"curl --ssl-reqd smtp://", "curl", "curl", CurlStartTls},
        {"smtplib starttls()", "python3", "python3", SmtplibStartTls},
    };
    for (const ClientCase& c : cases) DeliverWith(c, {"--require-tls"});
}

TEST(TlsClients, DeliverWithImplicitTls) {
    const ClientCase cases[] = {
        {"swaks --tlsc", "swaks", "swaks", SwaksImplicit},
        {"curl smtps://", "curl", "curl", CurlImplicit},
        {"smtplib SMTP_SSL", "python3", "python3", SmtplibImplicit},
    };
    for (const ClientCase& c : cases) DeliverWith(c, {"--tls", "implicit"});
}

TEST(TlsClients, OpensslStartTlsSession) {
    OVT_REQUIRE_TOOL("openssl", "openssl");
    TempDir dir;
    const Identity id = MakeIdentity(dir);
    HostProcess host(dir);
    const std::string mail = dir / "mail";
    ASSERT_TRUE(host.Start(
        {"--dir", mail, "--tls-cert", id.certificate, "--tls-key", id.key, "--require-tls"}));
    // s_client sends the lines as they are read; the server takes them pipelined.
    const std::string script =
        "EHLO client.test\nMAIL FROM:<sender@client.test>\nRCPT TO:<rcpt@example.org>\nDATA\n"
        "Subject: s_client\n\nbody\n.\nQUIT\n";
    const RunResult run =
        RunToEnd(dir,
                 {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(host.port()),
                  "-starttls", "smtp", "-crlf", "-ign_eof", "-quiet"},
                 script);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("250 message accepted for delivery"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("221 "), std::string::npos) << run.output;
    ASSERT_TRUE(host.WaitForStdout("MailReceived accepted"));
    EXPECT_EQ(ListDir(mail).size(), 1u);
}

TEST(TlsClients, HostProgramRefusesAnUnusableIdentity) {
    TempDir dir;
    const Identity id = MakeIdentity(dir);
    const std::string where = "127.0.0.1:" + std::to_string(FreePort());
    const RunResult missing =
        RunToEnd(dir, {ProgramPath(), "--listen", where, "--dir", dir / "mail", "--tls-cert",
                       dir / "missing.pem", "--tls-key", id.key});
    EXPECT_EQ(missing.exitCode, 1);
    // The address once, then the file and why.
    EXPECT_EQ(missing.output, "ovt-smtpd: cannot listen on " + where + ": TLS certificate file " +
                                  dir / "missing.pem" +
                                  ": cannot open: No such file or directory\n");

    const RunResult alone = RunToEnd(dir, {ProgramPath(), "--require-tls"});
    EXPECT_EQ(alone.exitCode, 2);
    EXPECT_NE(alone.output.find("--tls-cert"), std::string::npos) << alone.output;
}

}  // namespace
}  // namespace ovt::host::test
