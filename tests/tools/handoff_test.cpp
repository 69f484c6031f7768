// ovt-smtpd handing mail on, with the real parts on loopback: a command,
// a web hook (Python's http.server), Dovecot's LMTP and a Postfix smtpd as
// the next server. In each, what the client was told matches what the
// other side took: every acknowledged message is there, once, and nothing
// refused is.
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "haproxy_harness.h"
#include "host_harness.h"
#include "support/dovecot_lmtp.h"
#include "support/loopback_port.h"
#include "support/postfix_instance.h"

namespace ovt::host::test {
namespace {

// One client transaction on a raw connection, a reply at a time: the reply
// codes of MAIL, each RCPT and the end of the data (or of DATA when it was
// refused).
struct Transaction {
    // Used for every transaction in these tests, as none of them sets another sender.
    std::string sender = "from@client.test";
    std::vector<std::string> recipients;
    // Run adds only the closing dot line, so a body has to end with CR LF, and no line of it may
    // start with a dot, because dots are not doubled.
    std::string body = "Subject: hand-off\r\n\r\nbody\r\n";
};

// RawClient keeps every byte that ever came, and Dialog moves a cursor over them, handing out one
// reply at a time. The server answers each command once, so each command sent needs exactly one
// Next; a reply left unread would be taken for the answer to the following command.
class Dialog {
  public:
    // Reads the greeting, so that the first Next in Run gets the answer to MAIL. No HELO or EHLO
    // is sent: the sessions begin with MAIL.
    explicit Dialog(int port) : client_(port) { Next(); }
    // Ends the session in order and waits for the answer before client_ closes the socket. The
    // tests declare a Dialog after its HostProcess, so it goes first, while the server still runs.
    ~Dialog() {
        client_.Send("QUIT\r\n");
        Next();
    }

    // The reply lines after what was read before: all of one reply.
    std::string Next(int timeoutMs = 20000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            // ReadMore waits at most 50 ms and returns everything received since the connection
            // opened, not just the new bytes; hence the search from used_.
            const std::string all = client_.ReadMore(50);
            // A reply ends with a line "NNN text" (no dash after the code).
            size_t at = used_;
            // Each round starts again at used_, so a reply that arrives in pieces is scanned
            // afresh until its last line is there. For "250-A\r\n250 B\r\n" from 0, the first line
            // ends at 5 and has a dash at 3, so at becomes 7; the second ends at 12 with a space
            // at 10, and the reply is the first 14 bytes.
            while (true) {
                const size_t end = all.find("\r\n", at);
                if (end == std::string::npos) break;
                // The length is tested first so that all[at + 3] is read only within the line. A
                // bare "250" also ends a reply; a line of fewer than three characters is passed
                // over as if more followed.
                if (end - at >= 3 && (end - at == 3 || all[at + 3] == ' ')) {
                    std::string reply = all.substr(used_, end + 2 - used_);
                    // Bytes past this reply stay for the next call, even when they came in the
                    // same read.
                    used_ = end + 2;
                    return reply;
                }
                at = end + 2;
            }
        }
        // This text does not start with a digit, so Code turns it into -1 and a timeout shows up
        // as a mismatch in the list of codes.
        return "(no reply)";
    }
    // Gives one code for MAIL, one per recipient and one final code: three recipients make five. A
    // refusal of MAIL or RCPT does not stop it, so the later commands are still sent and their
    // codes still recorded.
    std::vector<int> Run(const Transaction& t) {
        std::vector<int> codes;
        client_.Send("MAIL FROM:<" + t.sender + ">\r\n");
        codes.push_back(Code(Next()));
        for (const std::string& r : t.recipients) {
            client_.Send("RCPT TO:<" + r + ">\r\n");
            codes.push_back(Code(Next()));
        }
        client_.Send("DATA\r\n");
        const int data = Code(Next());
        // Without a 354 the server is still reading commands and would take the body's lines for
        // them, so the body is held back. last_ then keeps the reply of an earlier transaction.
        if (data != 354) {
            codes.push_back(data);
            return codes;
        }
        client_.Send(t.body + ".\r\n");
        last_ = Next();
        codes.push_back(Code(last_));
        return codes;
    }
    void Send(std::string_view bytes) { client_.Send(bytes); }
    const std::string& last() const { return last_; }

  private:
    // The -1 for a missing reply can never equal a code the tests expect.
    static int Code(const std::string& reply) {
        return reply.size() >= 3 && std::isdigit(static_cast<unsigned char>(reply[0]))
                   ? std::stoi(reply.substr(0, 3))
                   : -1;
    }
    RawClient client_;
    // Offset in the received bytes of the first one not yet returned by Next; it only grows.
    size_t used_ = 0;
    std::string last_;
};

TEST(Handoff, ExecAnswersWithTheCommandsVerdict) {
    TempDir dir;
    // The command keeps what it took in a directory of its own, and then
    // says what the subject asks of it.
    const std::string script = dir / "deliver.sh";
    // The script reads all its input before it decides. The shell's $(cat) drops the trailing line
    // ends and the printf puts one back. "refuse" and "later" exit before the file is written, and
    // exit statuses 67 and 75 are the sysexits values for an unknown user and a temporary failure.
    WriteFile(script,
              "#!/bin/sh\n"
              "msg=$(cat)\n"
              "case \"$msg\" in\n"
              "*'Subject: refuse'*) printf 'no such user \\033[31mhere\\n'; exit 67 ;;\n"
              "*'Subject: later'*) exit 75 ;;\n"
              "*'Subject: slow'*) sleep 30 ;;\n"
              "esac\n"
              "printf '%s\\n' \"$msg\" > \"$0.$MESSAGE_ID\"\n",
              0700);
    HostProcess host(dir);
    // The limit of 2 seconds is far below the script's sleep of 30, so "slow" runs into the
    // timeout.
    ASSERT_TRUE(host.Start({"--exec", script, "--exec-timeout", "2", "--hostname", "mx.test"}));
    // All cases share one connection: "take again" shows that the session still works after a
    // refusal, a deferral and a timeout.
    Dialog d(host.port());
    // The script prints an escape character before "[31mhere", and the expected reply has the text
    // without it: control characters from the command must not reach the client.
    const struct {
        const char* subject;
        int code;
        const char* text;
    } cases[] = {
        {"take", 250, "250 2.0.0 message accepted"},
        {"refuse", 550, "550 5.3.0 no such user [31mhere"},
        {"later", 451, "451 4.3.0 the message could not be handed on, try again later"},
        {"slow", 451, "451 4.3.0 the message could not be handed on in time, try again later"},
        {"take again", 250, "250 2.0.0 message accepted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        Transaction t;
        t.recipients = {"one@example.org"};
        t.body = std::string("Subject: ") + c.subject + "\r\n\r\nbody\r\n";
        // The command's verdict arrives as the answer to the end of the data; MAIL and RCPT are
        // accepted before it.
        EXPECT_EQ(d.Run(t), (std::vector<int>{250, 250, c.code}));
        EXPECT_EQ(d.last(), std::string(c.text) + "\r\n");
    }
    // Exactly the two acknowledged messages reached the command's end, each
    // with LF line ends and the Received line first.
    std::vector<std::string> kept;
    for (const std::string& name : ListDir(dir.path())) {
        // The dot at the end of the prefix leaves out the script itself, which lies in the same
        // directory as the host's output files.
        if (name.rfind("deliver.sh.", 0) == 0) kept.push_back(ReadFile(dir / name));
    }
    ASSERT_EQ(kept.size(), 2u) << host.Stdout();
    for (const std::string& m : kept) {
        EXPECT_TRUE(m.starts_with("Received: from ")) << m;
        EXPECT_NE(m.find("by mx.test (ovt-smtpd) with SMTP id s1."), std::string::npos) << m;
        EXPECT_EQ(m.find('\r'), std::string::npos) << m;
    }
    // Nothing is stored without a storage option.
    EXPECT_TRUE(ListDir(dir / "mail").empty());
}

TEST(Handoff, WebhookAnswersWithTheHttpStatus) {
    TempDir dir;
    const std::string received = dir / "posted";
    std::filesystem::create_directories(received);
    // The secret file ends with a line feed, while the receiver is given the bare word as its
    // argument.
    WriteFile(dir / "secret", "hook-secret\n", 0600);
    // Two steps up from tests/tools/handoff_test.cpp is tests, which gives
    // tests/handoff/webhook_receiver.py.
    const std::string script = (std::filesystem::path(__FILE__).parent_path().parent_path() /
                                "handoff" / "webhook_receiver.py")
                                   .string();
    const std::string portFile = dir / "receiver.port";
    // The receiver's standard output goes to portFile, which is how its port number gets back to
    // the test.
    const pid_t receiver =
        Spawn({"python3", script, received, "hook-secret"}, "", portFile, dir / "receiver.err");
    ASSERT_GT(receiver, 0);
    std::string port;
    // Waits up to about 5 seconds (500 times 10 ms). The line feed is the sign that the number is
    // complete; without it, half a port number could be read.
    for (int i = 0; i < 500 && port.find('\n') == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        port = ReadFile(portFile);
    }
    ASSERT_NE(port.find('\n'), std::string::npos) << ReadFile(dir / "receiver.err");
    port.pop_back();
    // Success becomes 250, a 4xx status a permanent 550, and a 5xx status or no answer within the
    // timeout a temporary 451, which lets the client try again.
    const struct {
        const char* path;
        int code;
    } cases[] = {{"/status/200", 250}, {"/status/400", 550}, {"/status/503", 451}, {"/never", 451}};
    // The copies directory is shared by all the cases, so the expected count carries over: it
    // becomes 1 after the first case and stays 1 through the other three.
    size_t accepted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The hook's address is a start option, so each case needs a program of its own; the
        // receiver runs on through all of them.
        HostProcess host(dir);
        ASSERT_TRUE(
            host.Start({"--webhook", "http://127.0.0.1:" + port + c.path, "--webhook-secret",
                        dir / "secret", "--webhook-timeout", "1", "--dir", dir / "copies"}));
        Dialog d(host.port());
        Transaction t;
        t.recipients = {"one@example.org", "two@example.org"};
        EXPECT_EQ(d.Run(t), (std::vector<int>{250, 250, 250, c.code})) << d.last();
        if (c.code == 250) ++accepted;
        // A copy is stored for what the hook took, and for nothing else.
        EXPECT_EQ(ListDir(dir / "copies").size(), accepted);
    }
    // The receiver is killed and reaped before its records are read, so none can be added while
    // they are checked.
    kill(receiver, SIGKILL);
    waitpid(receiver, nullptr, 0);
    // Every request was signed and carried the whole message.
    const auto posted = ListDir(received);
    // Four messages with two recipients each left four records: one request per message, not per
    // recipient, and none repeated after a failure.
    EXPECT_EQ(posted.size(), 4u);
    for (const std::string& name : posted) {
        const std::string record = ReadFile(received + "/" + name);
        EXPECT_NE(record.find("\"signature_ok\": true"), std::string::npos) << record;
        // The doubled backslashes are meant: the record holds the line ends as the escapes \r\n in
        // text, not as real control characters.
        EXPECT_NE(record.find("Subject: hand-off\\r\\n\\r\\nbody\\r\\n"), std::string::npos)
            << record;
    }
}

TEST(Handoff, ForwardToDovecotLmtpPassesItsVerdictsAndLosesNothing) {
    ASSERT_EQ(access(::ovt::test::kDovecot, X_OK), 0)
        << "Dovecot is not installed: scripts/test.sh installs dovecot-lmtpd";
    TempDir dir;
    // mkdtemp creates the directory with mode 0700; the wider mode lets processes running as
    // another user reach the dovecot directory inside it.
    chmod(dir.path().c_str(), 0755);
    std::filesystem::create_directories(dir / "dovecot");
    ::ovt::test::DovecotLmtp dovecot(dir / "dovecot");
    std::string error;
    ASSERT_TRUE(dovecot.Start({"alice", "bob"}, &error)) << error;
    HostProcess host(dir);
    ASSERT_TRUE(host.Start({"--forward", "lmtp://127.0.0.1:" + std::to_string(dovecot.port())}));
    Dialog d(host.port());
    Transaction t;
    // carol is refused by Dovecot at RCPT; bob, a second recipient, waits
    // for the next transaction (one a transaction behind an LMTP server).
    t.recipients = {"carol@example.org", "alice@example.org", "bob@example.org"};
    // In order: MAIL 250, carol 550, alice 250, bob 452, end of data 250. The 452 is temporary, so
    // a client keeps bob for later, as the next transaction does.
    EXPECT_EQ(d.Run(t), (std::vector<int>{250, 550, 250, 452, 250})) << d.last();
    t.recipients = {"bob@example.org"};
    EXPECT_EQ(d.Run(t), (std::vector<int>{250, 250, 250})) << d.last();
    // An RSET between transactions is passed on; the next goes through.
    d.Send("RSET\r\n");
    // This reply has to be read here, or Run would take it for the answer to its MAIL.
    EXPECT_EQ(d.Next().substr(0, 3), "250");
    t.recipients = {"alice@example.org"};
    EXPECT_EQ(d.Run(t), (std::vector<int>{250, 250, 250})) << d.last();
    // Alice was in the first and third transactions, bob only in the second: his deferral in the
    // first must not have delivered anything.
    EXPECT_EQ(dovecot.Messages("alice").size(), 2u) << dovecot.log();
    EXPECT_EQ(dovecot.Messages("bob").size(), 1u);
    for (const std::string& m : dovecot.Messages("alice")) {
        // The mailbox is read back with LF line ends, although the client sent CR LF.
        EXPECT_NE(m.find("Subject: hand-off\n\nbody\n"), std::string::npos) << m;
        EXPECT_NE(m.find("(ovt-smtpd) with SMTP id s1."), std::string::npos) << m;
    }
}

TEST(Handoff, ForwardToPostfixPassesRefusalsAndDeferrals) {
    ASSERT_EQ(access(::ovt::test::kPostfix, X_OK), 0)
        << "Postfix is not installed: scripts/test.sh installs it (install_postfix)";
    TempDir dir;
    const int port = ::ovt::test::FreeLoopbackPort();
    ::ovt::test::PostfixInstance postfix(dir.path());
    ASSERT_TRUE(::ovt::test::StartSmtpDownstream(postfix, port));
    HostProcess host(dir);
    ASSERT_TRUE(host.Start({"--forward", "smtp://127.0.0.1:" + std::to_string(port)}));
    Dialog d(host.port());
    Transaction t;
    t.recipients = {"refused@example.org", "deferred@example.org", "alice@example.org",
                    "bob@example.org"};
    // In order: MAIL 250, refused 554, deferred 450, alice and bob 250, end of data 250. Unlike
    // over LMTP, two recipients are accepted in one transaction.
    EXPECT_EQ(d.Run(t), (std::vector<int>{250, 554, 450, 250, 250, 250})) << d.last();
    // Postfix acknowledges a message once it is queued and delivers it afterwards, so the mailbox
    // is polled instead of read at once. If the time runs out, the checks below fail.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (::ovt::test::SmtpDownstreamMessages(postfix, "bob").empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(::ovt::test::SmtpDownstreamMessages(postfix, "alice").size(), 1u)
        << postfix.Maillog();
    EXPECT_EQ(::ovt::test::SmtpDownstreamMessages(postfix, "bob").size(), 1u);
}

// The way out when one machine is not enough: HAProxy in front of two
// ovt-smtpd that forward over LMTP into one Dovecot. 1,000 messages from
// clients at once arrive, every one exactly once.
TEST(Handoff, BehindHaproxyTwoProgramsForwardIntoOneDovecot) {
    ASSERT_EQ(access(::ovt::test::kDovecot, X_OK), 0)
        << "Dovecot is not installed: scripts/test.sh installs dovecot-lmtpd";
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    std::filesystem::create_directories(dir / "dovecot");
    ::ovt::test::DovecotLmtp dovecot(dir / "dovecot");
    std::string error;
    ASSERT_TRUE(dovecot.Start({"alice"}, &error)) << error;
    // Each program needs its own directory, because HostProcess writes host.out and host.err there
    // and two programs would overwrite each other's.
    TempDir dirA, dirB;
    HostProcess a(dirA), b(dirB);
    // The balancer sends a PROXY header at the start of each connection, so both programs have to
    // be told to expect one.
    const std::vector<std::string> args = {"--forward", "lmtp:unix:" + dovecot.socketPath(),
                                           "--proxy-protocol", "--quiet"};
    ASSERT_TRUE(a.Start(args));
    ASSERT_TRUE(b.Start(args));
    Balancer balancer(dir);
    // The backends must be started first, since their ports are chosen in Start.
    ASSERT_TRUE(balancer.Start({a.port(), b.port()}));

    constexpr int kClients = 8, kConnections = 5, kMessages = 25;  // 1,000 in all
    std::atomic<int> acknowledged{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // The client number is captured by value because the loop changes it while the threads
        // run. The rest is captured by reference and outlives the threads, which are joined below.
        clients.emplace_back([&, c] {
            for (int n = 0; n < kConnections; ++n) {
                // The balancer works in TCP mode, so a connection stays with one program for all
                // its 25 messages; the 40 connections are what gets shared out.
                Dialog d(balancer.port());
                for (int m = 0; m < kMessages; ++m) {
                    Transaction t;
                    t.recipients = {"alice@example.org"};
                    // The three numbers make each subject unique, such as "m3-0-24", so that a
                    // lost or doubled message can be told apart.
                    t.body = "Subject: m" + std::to_string(c) + "-" + std::to_string(n) + "-" +
                             std::to_string(m) + "\r\n\r\nbody\r\n";
                    if (d.Run(t) == std::vector<int>{250, 250, 250}) ++acknowledged;
                }
            }
        });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(acknowledged.load(), kClients * kConnections * kMessages);
    // A multiset keeps duplicates, which a set would hide.
    std::multiset<std::string> subjects;
    for (const std::string& m : dovecot.Messages("alice")) {
        // The leading line feed ties the match to the start of a line and, with "Subject: ", makes
        // 10 characters to skip. With at = 100 and the next line feed at 117, the subject is the 7
        // characters from 110.
        const size_t at = m.find("\nSubject: ");
        if (at != std::string::npos)
            subjects.insert(m.substr(at + 10, m.find('\n', at + 1) - at - 10));
    }
    EXPECT_EQ(subjects.size(), static_cast<size_t>(acknowledged.load()));
    // The total alone would miss one message lost and another doubled, as these cancel out; each
    // subject is therefore counted too.
    for (const std::string& subject : subjects) EXPECT_EQ(subjects.count(subject), 1u) << subject;
    // Both programs took their share.
    for (HostProcess* host : {&a, &b}) {
        // Stopping here rather than in the destructor makes the closing summary available in the
        // output. Stop clears the pid, so the destructor does not do it again.
        EXPECT_EQ(host->Stop(SIGTERM), 0);
        EXPECT_EQ(LinesWith(host->Stdout(), "stopped: 0 messages accepted").size(), 0u)
            << host->Stdout();
    }
}

// --forward-tls: STARTTLS to the next server (here another ovt-smtpd with a
// certificate), whose certificate must be trusted and name the address.
TEST(Handoff, ForwardTlsTrustsOnlyACertificateForTheServer) {
    TempDir dir;
    // The certificates are self-signed, so each file can also serve as the trust anchor given to
    // --forward-ca.
    const auto makeCertificate = [&](const std::string& name, const std::string& san) {
        const RunResult made = RunToEnd(
            dir, {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                  "-nodes", "-keyout", dir / (name + ".key"), "-out", dir / (name + ".pem"),
                  "-days", "1", "-subj", "/CN=" + name, "-addext", "subjectAltName=" + san});
        EXPECT_EQ(made.exitCode, 0) << made.output;
    };
    makeCertificate("right", "IP:127.0.0.1");
    // Trusting this one is not enough: it names other.example, while the forward address is
    // 127.0.0.1.
    makeCertificate("wrong", "DNS:other.example");
    for (const char* which : {"right", "wrong"}) {
        SCOPED_TRACE(which);
        // A new directory for each certificate, so the messages counted below belong to this round
        // alone.
        TempDir downDir;
        HostProcess down(downDir);
        ASSERT_TRUE(down.Start({"--dir", downDir / "mail", "--tls-cert",
                                dir / (std::string(which) + ".pem"), "--tls-key",
                                dir / (std::string(which) + ".key")}));
        const std::string url = "smtp://127.0.0.1:" + std::to_string(down.port());
        // Of the six pairs of server and front only one delivers: the "right" server with
        // right.pem. The "wrong" server with wrong.pem is trusted but fails on the name; the other
        // four fail on trust.
        const struct {
            std::vector<std::string> trust;
            bool delivered;
        } fronts[] = {
            {{"--forward-ca", dir / "right.pem"}, std::string(which) == "right"},
            {{}, false},  // the system's trust store does not know it
            {{"--forward-ca", dir / "wrong.pem"}, false},
        };
        for (const auto& f : fronts) {
            TempDir frontDir;
            HostProcess front(frontDir);
            std::vector<std::string> args = {"--forward", url, "--forward-tls"};
            args.insert(args.end(), f.trust.begin(), f.trust.end());
            ASSERT_TRUE(front.Start(args));
            Dialog d(front.port());
            Transaction t;
            t.recipients = {"one@example.org"};
            const std::vector<int> codes = d.Run(t);
            ASSERT_FALSE(codes.empty());
            if (f.delivered) {
                EXPECT_EQ(codes, (std::vector<int>{250, 250, 250})) << d.last();
            } else {
                // The failure shows at MAIL already, before a recipient or any content is given.
                // The later codes are not checked.
                EXPECT_EQ(codes[0], 451) << front.Stdout();
            }
        }
        // What arrived came over TLS.
        const auto stored = ListDir(downDir / "mail");
        // The fronts that failed must have left nothing here, so one message is stored for "right"
        // and none for "wrong".
        ASSERT_EQ(stored.size(), std::string(which) == "right" ? 1u : 0u);
        for (const std::string& name : stored) {
            // ESMTPS is the protocol name for SMTP over TLS in a Received line; a plain session
            // would not match.
            EXPECT_NE(ReadFile(downDir / ("mail/" + name)).find("with ESMTPS id"),
                      std::string::npos);
        }
    }
}

TEST(Handoff, ADownstreamThatIsNotThereIs451AtMail) {
    TempDir dir;
    HostProcess host(dir);
    // The start succeeds with nobody listening at the forward address, so the next server is first
    // missed when a client sends MAIL.
    ASSERT_TRUE(host.Start(
        {"--forward", "smtp://127.0.0.1:" + std::to_string(::ovt::test::FreeLoopbackPort())}));
    Dialog d(host.port());
    Transaction t;
    t.recipients = {"one@example.org"};
    const std::vector<int> codes = d.Run(t);
    ASSERT_FALSE(codes.empty());
    // A temporary code, so that the client keeps the message and tries again.
    EXPECT_EQ(codes[0], 451);
}

TEST(Handoff, OptionsThatContradictEachOtherAreRefused) {
    TempDir dir;
    // Each error is only a part of the expected message, looked for anywhere in the output.
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--exec", "cat", "--webhook", "http://127.0.0.1:1/"}, "choose one"},
        {{"--exec", "cat", "--mbox", "box"}, "--mbox cannot be combined"},
        {{"--exec", "sh -c 'unclosed"}, "is not closed"},
        {{"--forward", "http://x:1"}, "--forward: the forward address must be"},
        {{"--forward-tls"}, "--forward-tls needs --forward"},
        {{"--webhook", "ftp://x/"}, "must start with http:// or https://"},
        {{"--webhook-secret", "x"}, "--webhook-secret needs --webhook"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {ProgramPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // RunToEnd is used instead of HostProcess because the program should end by itself. If it
        // kept running, it would be killed after 30 seconds and give -1, not the 2 expected here.
        const RunResult run = RunToEnd(dir, argv);
        EXPECT_EQ(run.exitCode, 2) << run.output;
        EXPECT_NE(run.output.find(c.error), std::string::npos) << run.output;
    }
}

}  // namespace
}  // namespace ovt::host::test
