// ovt-smtpd under a service manager's signals: SIGHUP reads the users file
// and the TLS files again while sessions go on; SIGTERM drains, with every
// acknowledged message stored and no other.
#include <sys/syscall.h>

#include "host_harness.h"

namespace ovt::host::test {
namespace {

std::string TlsClientScript() {
    return (std::filesystem::path(__FILE__).parent_path() / "smtp_tls_client.py").string();
}

// A throw-away certificate and key at the given paths.
void MakeIdentity(const TempDir& dir, const std::string& certificate, const std::string& key) {
    const RunResult run =
        RunToEnd(dir, {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", certificate,
                       "-days", "1", "-subj", "/CN=localhost"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
}

// Whether a new client is shown `certificate`, and how its AUTH with
// `password` is answered.
std::string NewClient(const TempDir& dir, int port, const std::string& certificate,
                      const std::string& password) {
    return RunToEnd(dir, {"python3", TlsClientScript(), "peer", std::to_string(port), certificate,
                          "alice", password})
        .output;
}

TEST(HostSignals, SighupReadsTheUsersAndTheTlsFilesAgain) {
    OVT_REQUIRE_TOOL("openssl", "openssl");
    OVT_REQUIRE_TOOL("python3", "python3");
    TempDir dir;
    const std::string cert = dir / "cert.pem";
    const std::string key = dir / "key.pem";
    const std::string users = dir / "users";
    ASSERT_NO_FATAL_FAILURE(MakeIdentity(dir, cert, key));
    std::filesystem::copy_file(cert, dir / "first-cert.pem");
    WriteFile(users, "alice:{plain}before\n");
    HostProcess host(dir);
    ASSERT_TRUE(host.Start({"--dir", dir / "mail", "--tls-cert", cert, "--tls-key", key, "--users",
                            users, "--auth-failure-delay", "0"}));

    // A client in the middle of its transaction when the files change.
    RawClient early(host.port());
    ASSERT_NE(early.ReadUntil("220 ").find("220 "), std::string::npos);
    early.Send("EHLO client.test\r\nMAIL FROM:<a@client.test>\r\nRCPT TO:<b@example.org>\r\n");
    ASSERT_NE(early.ReadUntil("recipient ok").find("recipient ok"), std::string::npos);

    ASSERT_NO_FATAL_FAILURE(MakeIdentity(dir, cert, key));
    WriteFile(users, "alice:{plain}after\n");
    ASSERT_EQ(kill(host.pid(), SIGHUP), 0);
    ASSERT_TRUE(host.WaitForStdout("SIGHUP: TLS certificate ")) << host.Stdout();
    EXPECT_EQ(LinesWith(host.Stdout(), "SIGHUP: users: 1 from " + users).size(), 1u);

    early.Send("DATA\r\nSubject: across the reload\r\n\r\nbody\r\n.\r\n");
    EXPECT_NE(early.ReadUntil("250 message accepted").find("250 message accepted"),
              std::string::npos);
    EXPECT_EQ(NewClient(dir, host.port(), cert, "after"), "certificate same\nlogin 235\n");
    EXPECT_EQ(NewClient(dir, host.port(), cert, "before"), "certificate same\nrefused 535\n");

    // Files that cannot be used: the ones in use stay, and the log says why.
    const std::string renewed = ReadFile(cert);
    WriteFile(key, "not a key\n");
    WriteFile(users, "alice:{plain}broken\n", 0644);
    ASSERT_EQ(kill(host.pid(), SIGHUP), 0);
    ASSERT_TRUE(
        host.WaitForStdout("SIGHUP: the TLS certificate and key in use stay: TLS key file " + key))
        << host.Stdout();
    EXPECT_EQ(LinesWith(host.Stdout(),
                        "SIGHUP: the users file read before stays in use: the "
                        "users file " +
                            users + " has mode 0644")
                  .size(),
              1u)
        << host.Stdout();
    WriteFile(dir / "renewed.pem", renewed);
    EXPECT_EQ(NewClient(dir, host.port(), dir / "renewed.pem", "after"),
              "certificate same\nlogin 235\n");
    EXPECT_EQ(NewClient(dir, host.port(), dir / "first-cert.pem", "after"),
              "certificate other\nlogin 235\n");
    // SIGHUP no longer ends the program: the stop below is the clean one.
}

// SIGTERM during twenty transfers, with two more sessions between MAIL and
// DATA and three idle ones: the idle ones are told 421 at once and nobody
// new is taken; the transactions that go on finish and are acknowledged,
// then told 421; the ones that stall past --drain-timeout are told 421 and
// their messages are not stored. The program then exits with 0; with four
// threads each drains its own sessions.
TEST(HostSignals, SigtermLetsTransactionsFinishAndStoresExactlyTheAcknowledged) {
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        TempDir dir;
        HostProcess host(dir);
        const std::string mail = dir / "mail";
        ASSERT_TRUE(host.Start(
            {"--dir", mail, "--no-envelope-lines", "--drain-timeout", "2", "--threads", threads}));
        const auto body = [](int i) {
            std::string text = "Subject: transfer " + std::to_string(i) + "\r\n\r\n";
            for (int line = 0; line < 200; ++line) {
                text += "transfer " + std::to_string(i) + " line " + std::to_string(line) + "\r\n";
            }
            return text;
        };
        constexpr int kTransfers = 20;
        constexpr int kStalled = 5;
        constexpr int kBeforeData = 2;
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < kTransfers + kBeforeData; ++i) {
            clients.push_back(std::make_unique<RawClient>(host.port()));
            RawClient& c = *clients.back();
            ASSERT_NE(c.ReadUntil("220 ").find("220 "), std::string::npos);
            c.Send("HELO client.test\r\nMAIL FROM:<a@client.test>\r\nRCPT TO:<b@example.org>\r\n");
            ASSERT_NE(c.ReadUntil("recipient ok").find("recipient ok"), std::string::npos);
            if (i < kTransfers) {
                c.Send("DATA\r\n");
                ASSERT_NE(c.ReadUntil("354 ").find("354 "), std::string::npos);
                c.Send(body(i).substr(0, 300));
            }
        }
        std::vector<std::unique_ptr<RawClient>> idle;
        for (int i = 0; i < 3; ++i) {
            idle.push_back(std::make_unique<RawClient>(host.port()));
            idle.back()->ReadUntil("220 ");
            idle.back()->Send("HELO client.test\r\n");
            idle.back()->ReadUntil("250 ");
        }

        ASSERT_EQ(kill(host.pid(), SIGTERM), 0);
        ASSERT_TRUE(host.WaitForStdout("draining: "));
        const std::string shuttingDown = " Service shutting down, try again later\r\n";
        for (auto& c : idle)
            EXPECT_NE(c->ReadUntil(shuttingDown).find(shuttingDown), std::string::npos);
        RawClient late(host.port());
        EXPECT_EQ(late.ReadUntil("220 ", 300).find("220 "), std::string::npos);

        for (int i = kStalled; i < kTransfers + kBeforeData; ++i) {
            RawClient& c = *clients[static_cast<size_t>(i)];
            if (i >= kTransfers) {
                c.Send("DATA\r\n");
                ASSERT_NE(c.ReadUntil("354 ").find("354 "), std::string::npos);
                c.Send(body(i) + ".\r\n");
            } else {
                c.Send(body(i).substr(300) + ".\r\n");
            }
            // The 250 for the message, then the 421 that ends the session.
            const std::string reply = c.ReadUntil(shuttingDown);
            const size_t accepted = reply.find("250 message accepted for delivery\r\n");
            ASSERT_NE(accepted, std::string::npos) << i << ": " << reply;
            EXPECT_NE(reply.find("\r\n421 ", accepted), std::string::npos) << reply;
        }
        // The stalled ones are told 421 once the two seconds are up.
        for (int i = 0; i < kStalled; ++i) {
            const std::string reply =
                clients[static_cast<size_t>(i)]->ReadUntil(shuttingDown, 5000);
            EXPECT_NE(reply.find(shuttingDown), std::string::npos) << reply;
            EXPECT_EQ(reply.find("250 message accepted"), std::string::npos) << reply;
        }
        ASSERT_TRUE(
            host.WaitForStdout("stopped: " + std::to_string(kTransfers + kBeforeData - kStalled) +
                               " messages accepted"))
            << host.Stdout();
        EXPECT_EQ(host.Stop(0), 0) << host.Stderr();  // already on its way out: only waited for
        // Each thread says how many of its sessions the time-out cut off.
        int cut = 0;
        for (const std::string& line : LinesWith(host.Stdout(), "drain time-out: ")) {
            cut += std::stoi(line.substr(line.find("drain time-out: ") + 16));
        }
        EXPECT_EQ(cut, kStalled) << host.Stdout();

        std::multiset<std::string> stored;
        for (const std::string& name : ListDir(mail)) {
            stored.insert(WithoutReceived(ReadFile(mail + "/" + name)));
        }
        std::multiset<std::string> expected;
        for (int i = kStalled; i < kTransfers + kBeforeData; ++i) expected.insert(body(i));
        EXPECT_EQ(stored, expected) << "names: " << ListDir(mail).size();
    }
}

// The threads of `pid`, other than its main one, that would take a
// process-wide SIGTERM: those that do not block it.
std::vector<pid_t> ThreadsTakingSigterm(pid_t pid) {
    std::vector<pid_t> found;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const std::string& name : ListDir(tasks)) {
        const pid_t tid = std::stoi(name);
        std::istringstream status(ReadFile(tasks + "/" + name + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigBlk:", 0) != 0) continue;
            const uint64_t blocked = std::stoull(line.substr(7), nullptr, 16);
            if (tid != pid && (blocked & (uint64_t{1} << (SIGTERM - 1))) == 0) {
                found.push_back(tid);
            }
        }
    }
    return found;
}

// The kernel gives a process-wide signal to any thread that does not block
// it. A SIGTERM that lands on one of the capture mode's HTTP or index
// threads still drains and stops the program.
TEST(HostSignals, SigtermOnAnyThreadDrains) {
    TempDir dir;
    HostProcess host(dir);
    ASSERT_TRUE(host.Start({"--dir", dir / "mail", "--http", "127.0.0.1:0"}));
    ASSERT_TRUE(host.WaitForStdout("index: ")) << host.Stdout();
    const std::vector<pid_t> others = ThreadsTakingSigterm(host.pid());
    ASSERT_FALSE(others.empty()) << "no thread but the main one takes SIGTERM";
    ASSERT_EQ(syscall(SYS_tgkill, host.pid(), others.back(), SIGTERM), 0);
    EXPECT_TRUE(host.WaitForStdout("stopped: 0 messages accepted", 30000)) << host.Stdout();
    EXPECT_EQ(host.Stop(0), 0) << host.Stderr();
}

}  // namespace
}  // namespace ovt::host::test
