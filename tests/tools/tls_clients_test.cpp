// Real clients deliver to ovt-smtpd over TLS, STARTTLS and implicit, with a
// throw-away certificate made by the openssl command for each test.
#include <map>

#include "host_harness.h"

namespace ovt::host::test {
namespace {

// Paths of the two PEM files, not their contents. They lie in the TempDir given to MakeIdentity,
// so they are of use only as long as that directory exists.
struct Identity {
    std::string certificate;
    std::string key;
};

// A self-signed ECDSA P-256 certificate for localhost, as the README makes
// it, or an RSA one (with which a static-RSA key exchange would be possible).
Identity MakeIdentity(const TempDir& dir, bool rsa = false) {
    Identity id{dir / "cert.pem", dir / "key.pem"};
    std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"};
    if (rsa) key = {"-newkey", "rsa:2048"};
    std::vector<std::string> args = {"openssl", "req", "-x509"};
    args.insert(args.end(), key.begin(), key.end());
    for (const std::string& a :
         {std::string("-nodes"), std::string("-keyout"), id.key, std::string("-out"),
          id.certificate, std::string("-days"), std::string("1"), std::string("-subj"),
          std::string("/CN=localhost"), std::string("-addext"),
          std::string("subjectAltName=DNS:localhost")})
        args.push_back(a);
    const RunResult run = RunToEnd(dir, args);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return id;
}

// The script is looked up beside this source file, so the source tree must still be where it was
// compiled.
std::string SmtpTlsClientScript() {
    return (std::filesystem::path(__FILE__).parent_path() / "smtp_tls_client.py").string();
}

const std::string kMessage = "From: sender@client.test\r\nSubject: over TLS\r\n\r\nbody\r\n";

// One client run: its command line from the port and the message file.
struct ClientCase {
    const char* name;
    const char* tool;
    // Only used in the failure message, to say what to install when `tool` is not found.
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
    // Index 3 is "--tls" in the list from SwaksStartTls; moving the options there means changing
    // this index too. --tlsc starts TLS on connecting instead of through STARTTLS.
    args[3] = "--tlsc";
    return args;
}
// --insecure is needed because the certificate is self-signed, and it names localhost while the
// URL has 127.0.0.1. --ssl-reqd makes curl fail if it cannot get TLS, where it could otherwise
// deliver in clear text.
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
// The scheme alone selects implicit TLS here; the port is whatever the test's server listens on.
std::vector<std::string> CurlImplicit(int port, const std::string& message) {
    return Curl("smtps://127.0.0.1:" + std::to_string(port), message);
}
std::vector<std::string> SmtplibStartTls(int port, const std::string& message) {
    return {"python3", SmtpTlsClientScript(), "starttls", std::to_string(port), message};
}
std::vector<std::string> SmtplibImplicit(int port, const std::string& message) {
    return {"python3", SmtpTlsClientScript(), "ssl", std::to_string(port), message};
}

// Runs one client against a fresh server and checks the stored file. A failed ASSERT returns from
// this function only, so the caller's loop still tries the remaining clients.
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
    // These decide whether the server waits for STARTTLS or speaks TLS from the first byte, and
    // must match the kind of client in `c`.
    args.insert(args.end(), tlsOptions.begin(), tlsOptions.end());
    ASSERT_TRUE(host.Start(args));
    const std::string message = dir / "message";
    WriteFile(message, kMessage);

    const RunResult run = RunToEnd(dir, c.command(host.port(), message));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    ASSERT_TRUE(host.WaitForStdout("MailReceived accepted")) << host.Stdout();
    const auto names = ListDir(mail);
    ASSERT_EQ(names.size(), 1u);
    // Looks for the end of the message only, since the server writes its envelope lines ahead of
    // the headers.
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
    // No --require-tls is needed: with implicit TLS the handshake comes before the greeting, so
    // there is no clear-text session to deliver in.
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
    // -crlf turns the script's line ends into CR LF. -ign_eof keeps the connection open after the
    // script's end until the server closes it, so the last replies are still read. It also stops
    // s_client from taking a line that begins with "R" or "Q" as its own command, which RCPT and
    // QUIT would otherwise be. The script has its own EHLO because SMTP starts afresh after
    // STARTTLS.
    const RunResult run =
        RunToEnd(dir,
                 {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(host.port()),
                  "-starttls", "smtp", "-crlf", "-ign_eof", "-quiet"},
                 script);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("250 message accepted for delivery"), std::string::npos)
        << run.output;
    // The answer to QUIT shows that the session ran to its end and was not cut off after the
    // message.
    EXPECT_NE(run.output.find("221 "), std::string::npos) << run.output;
    ASSERT_TRUE(host.WaitForStdout("MailReceived accepted"));
    EXPECT_EQ(ListDir(mail).size(), 1u);
}

// One openssl s_client session over STARTTLS: EHLO, QUIT, with `options`.
RunResult SClient(const TempDir& dir, int port, const std::vector<std::string>& options) {
    std::vector<std::string> args = {
        "openssl",   "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
        "-starttls", "smtp",     "-crlf",    "-ign_eof"};
    args.insert(args.end(), options.begin(), options.end());
    return RunToEnd(dir, args, "QUIT\n");
}

// What s_client reports: the cipher (or "(NONE)" when no handshake
// completed), the key exchange group, and whether the session was resumed.
struct Negotiated {
    std::string cipher, group;
    bool resumed = false;
};
Negotiated ReadSClient(const std::string& output) {
    Negotiated n;
    for (const std::string& line : LinesWith(output, "Cipher is ")) {
        n.cipher = line.substr(line.find("Cipher is ") + 10);
        n.resumed = line.rfind("Reused,", 0) == 0;
    }
    for (const std::string& line : LinesWith(output, "Server Temp Key: ")) {
        n.group = line.substr(17, line.find(',') - 17);
        if (n.group == "ECDH") n.group = line.substr(23, line.find(',', 23) - 23);
    }
    return n;
}

// The listener's defaults with an RSA certificate, so that a static-RSA or
// CBC suite would be possible if it were offered: only forward-secret AEAD
// suites, the server's order of groups, resumption by ticket only. Then the
// host program's flags for otherwise.
TEST(TlsClients, ListenerOffersForwardSecretAeadSuitesAndResumesByTicketOnly) {
    OVT_REQUIRE_TOOL("openssl", "openssl");
    TempDir dir;
    const Identity id = MakeIdentity(dir, true);
    const std::vector<std::string> identity = {"--dir",        dir / "mail", "--tls-cert",
                                               id.certificate, "--tls-key",  id.key};
    const struct {
        std::vector<std::string> hostFlags;
        std::vector<std::string> client;
        std::string cipher;  // "(NONE)": the handshake fails
        std::string group;
    } cases[] = {
        // Static RSA key exchange and CBC are not offered.
        {{}, {"-tls1_2", "-cipher", "AES128-GCM-SHA256:AES256-SHA256:AES128-SHA"}, "(NONE)", ""},
        {{}, {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384"}, "(NONE)", ""},
        {{}, {"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"}, "(NONE)", ""},
        {{},
         {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"},
         "ECDHE-RSA-CHACHA20-POLY1305",
         ""},
        // The server's order: AES-GCM first, X25519 first.
        {{}, {"-tls1_2", "-groups", "P-384:P-256:X25519"}, "ECDHE-RSA-AES128-GCM-SHA256", "X25519"},
        {{}, {"-tls1_3", "-groups", "P-384:X25519"}, "TLS_AES_256_GCM_SHA384", "X25519"},
        {{}, {"-tls1_3", "-groups", "P-384"}, "TLS_AES_256_GCM_SHA384", "secp384r1"},
        // Otherwise, as asked.
        {{"--tls-ciphers", "AES128-GCM-SHA256"}, {"-tls1_2"}, "AES128-GCM-SHA256", ""},
        {{"--tls-cipher-suites", "TLS_CHACHA20_POLY1305_SHA256"},
         {"-tls1_3"},
         "TLS_CHACHA20_POLY1305_SHA256",
         ""},
        {{"--tls-min-version", "1.3"}, {"-tls1_2"}, "(NONE)", ""},
        {{"--tls-groups", "P-384"}, {"-groups", "X25519:P-256"}, "(NONE)", ""},
        {{"--tls-groups", "P-256:X25519"},
         {"-tls1_3", "-groups", "X25519:P-256"},
         "TLS_AES_256_GCM_SHA384",
         "prime256v1"},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& a : c.hostFlags) trace += a + " ";
        trace += "/";
        for (const auto& a : c.client) trace += " " + a;
        SCOPED_TRACE(trace);
        HostProcess host(dir);
        std::vector<std::string> args = identity;
        args.insert(args.end(), c.hostFlags.begin(), c.hostFlags.end());
        ASSERT_TRUE(host.Start(args));
        const RunResult run = SClient(dir, host.port(), c.client);
        const Negotiated n = ReadSClient(run.output);
        EXPECT_EQ(n.cipher, c.cipher) << run.output;
        if (c.cipher == "(NONE)") {
            EXPECT_NE(run.exitCode, 0);
            EXPECT_TRUE(run.output.find("alert handshake failure") != std::string::npos ||
                        run.output.find("alert protocol version") != std::string::npos)
                << run.output;
        } else {
            EXPECT_NE(run.output.find("221 "), std::string::npos) << run.output;
        }
        if (!c.group.empty()) {
            EXPECT_EQ(n.group, c.group) << run.output;
        }
    }

    // Resumption by ticket in TLS 1.2 and 1.3.
    HostProcess host(dir);
    ASSERT_TRUE(host.Start(identity));
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(version);
        const std::string session = dir / "session.pem";
        std::remove(session.c_str());
        const RunResult saved = SClient(dir, host.port(), {version, "-sess_out", session});
        ASSERT_FALSE(ReadSClient(saved.output).resumed) << saved.output;
        ASSERT_TRUE(std::filesystem::exists(session)) << saved.output;
        const RunResult again = SClient(dir, host.port(), {version, "-sess_in", session});
        EXPECT_TRUE(ReadSClient(again.output).resumed) << again.output;
        EXPECT_NE(again.output.find("221 "), std::string::npos) << again.output;
    }
    // Never by session id: a TLS 1.2 client without tickets gets none to
    // come back with, so it has no session to save.
    const std::string session = dir / "no-ticket.pem";
    const RunResult noTicket =
        SClient(dir, host.port(), {"-tls1_2", "-no_ticket", "-sess_out", session});
    EXPECT_NE(noTicket.output.find("Cipher is ECDHE-"), std::string::npos) << noTicket.output;
    EXPECT_NE(noTicket.output.find("    Session-ID: \n"), std::string::npos) << noTicket.output;
    EXPECT_FALSE(std::filesystem::exists(session));
}

// testssl.sh over STARTTLS, with the checks that concern the listener's
// configuration: protocols, cipher categories, forward secrecy, the server's
// order and the known attacks (the certificate is a throw-away one and the
// session resumption checks are the test above). Nothing may be found at LOW
// or above; CBC suites alone would be two LOW findings.
TEST(TlsClients, TestsslFindsNothing) {
    OVT_REQUIRE_TOOL("testssl", "testssl.sh");
    TempDir dir;
    const Identity id = MakeIdentity(dir, true);
    HostProcess host(dir);
    ASSERT_TRUE(host.Start(
        {"--dir", dir / "mail", "--tls-cert", id.certificate, "--tls-key", id.key, "--quiet"}));
    const std::string csv = dir / "testssl.csv";
    const RunResult run = RunToEnd(dir, {"env",        "TMPDIR=" + dir.path(),
                                         "testssl",    "--quiet",
                                         "--color",    "0",
                                         "--warnings", "off",
                                         "--nodns",    "none",
                                         "--starttls", "smtp",
                                         "-p",         "-s",
                                         "-f",         "-P",
                                         "-U",         "--csvfile",
                                         csv,          "127.0.0.1:" + std::to_string(host.port())},
                                   {}, 240000);
    // Its exit status adds up the return values of the checks (some report
    // "not applicable" as 1): whether it ran to its end is told by its "Done".
    ASSERT_NE(run.output.find("\n Done "), std::string::npos) << run.output;
    std::map<std::string, std::pair<std::string, std::string>> findings;  // id: severity, text
    for (const std::string& line : LinesWith(ReadFile(csv), "\",\"")) {
        std::vector<std::string> fields;
        for (size_t at = 1; at < line.size();) {
            const size_t end = line.find("\",\"", at);
            fields.push_back(
                line.substr(at, end == std::string::npos ? line.size() - at - 1 : end - at));
            at = end == std::string::npos ? line.size() : end + 3;
        }
        if (fields.size() < 5 || fields[0] == "id") continue;
        findings[fields[0]] = {fields[3], fields[4]};
        const std::string& severity = fields[3];
        EXPECT_TRUE(severity == "OK" || severity == "INFO" || severity == "WARN")
            << fields[0] << ": " << severity << " " << fields[4];
    }
    for (const auto& [finding, text] :
         std::vector<std::pair<std::string, std::string>>{{"TLS1", "not offered"},
                                                          {"TLS1_1", "not offered"},
                                                          {"TLS1_2", "offered"},
                                                          {"cipherlist_AVERAGE", "not offered"},
                                                          {"cipherlist_3DES_IDEA", "not offered"},
                                                          {"PFS", "offered"},
                                                          {"cipher_order", "server"}}) {
        EXPECT_EQ(findings[finding].second, text) << finding;
    }
    EXPECT_NE(findings["ROBOT"].second.find("no RSA key transport cipher"), std::string::npos)
        << findings["ROBOT"].second;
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

    const RunResult badGroup =
        RunToEnd(dir, {ProgramPath(), "--listen", "127.0.0.1:" + std::to_string(FreePort()),
                       "--dir", dir / "mail", "--tls-cert", id.certificate, "--tls-key", id.key,
                       "--tls-groups", "X25519:P-999"});
    EXPECT_EQ(badGroup.exitCode, 1);
    EXPECT_NE(badGroup.output.find("TLS groups \"X25519:P-999\""), std::string::npos)
        << badGroup.output;

    const RunResult alone = RunToEnd(dir, {ProgramPath(), "--require-tls"});
    EXPECT_EQ(alone.exitCode, 2);
    EXPECT_NE(alone.output.find("--tls-cert"), std::string::npos) << alone.output;
}

}  // namespace
}  // namespace ovt::host::test
