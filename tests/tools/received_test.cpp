// The Received line at the top of each stored message: the client's HELO
// name and address (the balancer's client behind PROXY), our name, the
// protocol with its TLS and AUTH marks, the id, the one recipient, the date;
// and none with --no-received.
#include <regex>

#include "host_harness.h"

namespace ovt::host::test {
namespace {

// The Received field of the one message in `mail`, unfolded into one line.
std::string StoredReceived(const std::string& mail) {
    const auto names = ListDir(mail);
    // Any other number of files returns a text like "(2 messages)", which no expected pattern
    // matches and which shows the reason in the failure output.
    if (names.size() != 1) return "(" + std::to_string(names.size()) + " messages)";
    const std::string stored = ReadFile(mail + "/" + names[0]);
    const size_t start = stored.find("Received: ");
    if (start == std::string::npos) return {};
    std::string field;
    size_t end = start;
    // Each pass appends one line without its CRLF and goes on while the next line starts with a
    // tab or space. That character is kept, so "Received: from x", CRLF, tab, "by y" becomes
    // "Received: from x", tab, "by y", and the patterns below look for the tab at each fold.
    while (true) {
        const size_t eol = stored.find("\r\n", end);
        field += stored.substr(end, eol - end);
        end = eol + 2;
        // A missing CRLF must be tested first: eol is then npos, end has wrapped round to 1 and no
        // longer points behind the line.
        if (eol == std::string::npos || end >= stored.size() ||
            (stored[end] != '\t' && stored[end] != ' ')) {
            break;
        }
    }
    return field;
}

// Runs one whole transaction and returns what the server sent. A PROXY header has to be the first
// bytes on the connection, so the prefix goes out before the greeting is awaited. Commands up to
// RCPT are sent in one write, but the message waits for 354, since the server takes lines as text
// only from then on.
std::string Dialog(int port, const std::string& greeting, const std::string& prefix = {}) {
    RawClient client(port);
    client.Send(prefix);
    client.ReadUntil("220 ");
    client.Send(greeting + "\r\nMAIL FROM:<a@client.test>\r\nRCPT TO:<one@example.org>\r\n");
    client.ReadUntil("recipient ok");
    client.Send("DATA\r\n");
    client.ReadUntil("354 ");
    client.Send("Subject: r\r\n\r\nbody\r\n.\r\nQUIT\r\n");
    return client.ReadUntil("221 ");
}

// Matches the shape of a mail date, with weekday, two-digit day, month, year, time and numeric
// zone, but not its value, as the clock and zone differ from run to run.
const char* const kDate = R"(\w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} [+-]\d{4})";

TEST(Received, NamesTheClientTheServerTheProtocolAndTheRecipient) {
    // The expected texts are regular expressions for the start of the unfolded field; what follows
    // is left open, so the later rows can stop early. EHLO gives ESMTP and HELO gives SMTP. The id
    // s1.1 holds because each row starts a fresh server and sends it one message.
    const struct {
        const char* greeting;
        std::vector<std::string> options;
        std::string prefix;  // sent before the greeting is read
        std::string expected;
    } cases[] = {
        {"EHLO client.test",
         {},
         {},
         R"(Received: from client\.test \(\[127\.0\.0\.1\]\)\tby mx\.test \(ovt-smtpd\) with ESMTP )"
         R"(id s1\.1\tfor <one@example\.org>; )" +
             std::string(kDate)},
        {"HELO old.client",
         {},
         {},
         R"(Received: from old\.client \(\[127\.0\.0\.1\]\)\tby mx\.test )"
         R"(\(ovt-smtpd\) with SMTP id s1\.1\t)"},
        // Behind a balancer the address is the client's, from the PROXY header.
        {"EHLO far.client",
         {"--proxy-protocol"},
         "PROXY TCP4 192.0.2.9 127.0.0.1 40000 25\r\n",
         R"(Received: from far\.client \(\[192\.0\.2\.9\]\)\tby mx\.test )"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.greeting);
        TempDir dir;
        HostProcess host(dir);
        std::vector<std::string> args = {"--dir", dir / "mail", "--hostname", "mx.test"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ASSERT_TRUE(host.Start(args));
        const std::string dialog = Dialog(host.port(), c.greeting, c.prefix);
        // The line marks the end of the session, so the mail directory is read only after the
        // server is done with this client.
        ASSERT_TRUE(host.WaitForStdout(" Disconnected")) << dialog;
        const std::string received = StoredReceived(dir / "mail");
        // The pattern is anchored at the start, so no text may stand before "Received: ".
        EXPECT_TRUE(std::regex_search(received, std::regex("^" + c.expected))) << received << "\n"
                                                                               << dialog;
    }
}

TEST(Received, OverTlsWithAuthIsEsmtpsaWithTheCipher) {
    OVT_REQUIRE_TOOL("swaks", "swaks");
    TempDir dir;
    const RunResult made =
        RunToEnd(dir, {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir / "key.pem", "-out",
                       dir / "cert.pem", "-days", "1", "-subj", "/CN=localhost"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    HostProcess host(dir);
    // With --require-auth the message can be stored only after a login, so the mark for AUTH in
    // the protocol name is earned and not accidental.
    ASSERT_TRUE(host.Start({"--dir", dir / "mail", "--hostname", "mx.test", "--tls-cert",
                            dir / "cert.pem", "--tls-key", dir / "key.pem", "--users",
                            WriteUsersFile(dir), "--auth", "plain", "--require-auth"}));
    const std::string data = dir / "data";
    WriteFile(data, "Subject: tls\n\nbody");
    // One transaction carries both recipients. swaks fails if STARTTLS or the login does not work,
    // so exit code 0 means that both took place.
    const RunResult run = RunToEnd(dir, {"swaks",
                                         "--server",
                                         "127.0.0.1:" + std::to_string(host.port()),
                                         "--helo",
                                         "secure.client",
                                         "--from",
                                         "a@client.test",
                                         "--to",
                                         "one@example.org,two@example.org",
                                         "--tls",
                                         "--auth",
                                         "PLAIN",
                                         "--auth-user",
                                         "alice",
                                         "--auth-password",
                                         "wonderland",
                                         "--data",
                                         "@" + data,
                                         "--timeout",
                                         "20"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ASSERT_TRUE(host.WaitForStdout(" Disconnected"));
    // ESMTPSA is ESMTP with S for TLS and A for AUTH. The TLS version and cipher are matched by
    // shape alone, because they depend on what the two TLS libraries agree on.
    const std::string received = StoredReceived(dir / "mail");
    // Two recipients: none is named, the date follows the id.
    EXPECT_TRUE(std::regex_search(
        received, std::regex(R"(^Received: from secure\.client \(\[127\.0\.0\.1\]\)\t\(using )"
                             R"(TLSv1\.[23] with cipher [A-Z0-9_-]+\)\tby mx\.test \(ovt-smtpd\) )"
                             R"(with ESMTPSA id s1\.1;\t)" +
                             std::string(kDate) + "$")))
        << received;
}

TEST(Received, InAMailboxItFollowsTheFromLine) {
    TempDir dir;
    HostProcess host(dir);
    ASSERT_TRUE(host.Start({"--mbox", dir / "mailbox", "--hostname", "mx.test"}));
    Dialog(host.port(), "EHLO client.test");
    ASSERT_TRUE(host.WaitForStdout(" Disconnected"));
    // A mailbox file has LF line ends, unlike the CRLF of the files under --dir, so it is read raw
    // here; StoredReceived looks for CRLF and expects a directory.
    const std::string box = ReadFile(dir / "mailbox");
    // The pattern runs over the entire message: the From line first, then the folded Received
    // field, the header and body as sent, and the blank line that closes an entry.
    EXPECT_TRUE(std::regex_search(
        box, std::regex(R"(^From a@client\.test [^\n]+\nReceived: from client\.test )"
                        R"(\(\[127\.0\.0\.1\]\)\n\tby mx\.test \(ovt-smtpd\) with ESMTP id s1\.1\n)"
                        R"(\tfor <one@example\.org>; [^\n]+\nSubject: r\n\nbody\n\n$)")))
        << box;
}

TEST(Received, NoReceivedLeavesItOut) {
    TempDir dir;
    HostProcess host(dir);
    ASSERT_TRUE(host.Start({"--dir", dir / "mail", "--no-received"}));
    Dialog(host.port(), "EHLO client.test");
    ASSERT_TRUE(host.WaitForStdout(" Disconnected"));
    const auto names = ListDir(dir / "mail");
    // Checked before names[0] is used, which would be out of range in an empty directory.
    ASSERT_EQ(names.size(), 1u);
    // The slash binds tighter than the plus, so the path ending in "mail/" is built first and the
    // file's name is appended. Comparing the full content shows that the envelope lines remain and
    // that nothing stands between them and the message.
    EXPECT_EQ(ReadFile(dir / "mail/" + names[0]),
              EnvelopeLines("a@client.test", {"one@example.org"}) + "Subject: r\r\n\r\nbody\r\n");
}

}  // namespace
}  // namespace ovt::host::test
