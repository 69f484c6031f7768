// ovt-smtpd scaled out: servers on several threads sharing one port, and two
// programs behind a real HAProxy that speaks the PROXY protocol to them.
#include <atomic>
#include <mutex>
#include <set>

#include "haproxy_harness.h"
#include "host_harness.h"

namespace ovt::host::test {
namespace {

// One SMTP transaction from `source` (an address of 127/8) to `port`: true
// once the server acknowledged the data with 250.
bool SendOne(int port, const std::string& source, const std::string& subject) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
              connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    std::string in;
    // The code of the next whole reply (its last line), 0 when none comes.
    auto reply = [&]() -> int {
        char buffer[1024];
        while (true) {
            const size_t end = in.find("\r\n");
            if (end != std::string::npos) {
                const std::string line = in.substr(0, end);
                in.erase(0, end + 2);
                if (line.size() >= 4 && line[3] == ' ') return std::atoi(line.c_str());
                continue;
            }
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return 0;
            in.append(buffer, static_cast<size_t>(n));
        }
    };
    auto say = [&](const std::string& text) {
        return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())
                   ? reply()
                   : 0;
    };
    ok = ok && reply() == 220 && say("HELO client.test\r\n") == 250 &&
         say("MAIL FROM:<a@client.test>\r\n") == 250 && say("RCPT TO:<b@example.org>\r\n") == 250 &&
         say("DATA\r\n") == 354 && say("Subject: " + subject + "\r\n\r\nbody\r\n.\r\n") == 250;
    if (ok) say("QUIT\r\n");
    close(fd);
    return ok;
}

// The subjects of the stored messages, each as often as it is stored.
std::multiset<std::string> StoredSubjects(const std::string& text) {
    std::multiset<std::string> subjects;
    for (const std::string& line : LinesWith(text, "Subject: ")) {
        std::string subject = line.substr(line.find("Subject: ") + 9);
        if (!subject.empty() && subject.back() == '\r') subject.pop_back();
        subjects.insert(subject);
    }
    return subjects;
}

std::string MaildirText(const std::string& maildir) {
    std::string all;
    for (const std::string& name : ListDir(maildir + "/new"))
        all += ReadFile(maildir + "/new/" + name);
    return all;
}

TEST(ScalingOut, ThreadsShareThePortAndStoreEachMessageOnceAndTheStopCountsThemAll) {
    for (const char* storage : {"--mbox", "--maildir"}) {
        SCOPED_TRACE(storage);
        TempDir dir;
        HostProcess host(dir);
        const std::string place = dir / "mail";
        ASSERT_TRUE(host.Start({"--threads", "4", storage, place, "--no-fsync"}));
        EXPECT_NE(host.Stdout().find(", 4 threads"), std::string::npos) << host.Stdout();

        constexpr int kClients = 8;
        constexpr int kEach = 15;
        std::mutex lock;
        std::set<std::string> acknowledged;
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                for (int m = 0; m < kEach; ++m) {
                    const std::string subject = "c" + std::to_string(c) + "m" + std::to_string(m);
                    if (SendOne(host.port(), "127.0.0.1", subject)) {
                        std::lock_guard<std::mutex> hold(lock);
                        acknowledged.insert(subject);
                    }
                }
            });
        }
        for (std::thread& t : clients) t.join();
        EXPECT_EQ(acknowledged.size(), size_t{kClients * kEach});
        ASSERT_EQ(host.Stop(SIGTERM), 0) << host.Stderr();
        const std::string out = host.Stdout();
        EXPECT_NE(out.find("stopped: " + std::to_string(kClients * kEach) + " messages accepted"),
                  std::string::npos)
            << out.substr(out.rfind('\n', out.size() - 2));
        // The threads number their sessions from one shared counter: every
        // client's Connected line names a session of its own.
        std::set<std::string> sessions;
        size_t connectedLines = 0;
        std::istringstream lines(out);
        for (std::string time, session, client, event; lines >> time >> session >> client >> event;
             lines.ignore(1 << 20, '\n')) {
            if (event != "Connected") continue;
            ++connectedLines;
            sessions.insert(session);
        }
        EXPECT_EQ(connectedLines, size_t{kClients * kEach});
        EXPECT_EQ(sessions.size(), connectedLines);

        const std::string stored =
            std::string(storage) == "--mbox" ? ReadFile(place) : MaildirText(place);
        const std::multiset<std::string> subjects = StoredSubjects(stored);
        EXPECT_EQ(subjects.size(), acknowledged.size());
        for (const std::string& s : acknowledged) EXPECT_EQ(subjects.count(s), 1u) << s;
        if (std::string(storage) == "--mbox") {
            // Whole messages one after another: a From line before each.
            EXPECT_EQ(LinesWith(stored, "From a@client.test ").size(), acknowledged.size());
        }
    }
}

TEST(ScalingOut, BehindHaproxyTheClientsAddressIsSeenAndAKilledBackendLosesNoAcknowledgedMail) {
    TempDir dir;
    const std::string maildir = dir / "mail";  // shared by both backends
    TempDir dirA, dirB;
    HostProcess a(dirA), b(dirB);
    const std::vector<std::string> args = {"--maildir", maildir, "--proxy-protocol",
                                           "--proxy-trusted", "127.0.0.1"};
    ASSERT_TRUE(a.Start(args));
    ASSERT_TRUE(b.Start(args));

    Balancer balancer(dir);
    ASSERT_TRUE(balancer.Start({a.port(), b.port()}));
    const int front = balancer.port();
    // Three check intervals: both backends have seen health checks (each a
    // connection with a LOCAL header), which they serve without a line.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));

    std::set<std::string> acknowledged;
    for (int i = 0; i < 6; ++i) {
        const std::string subject = "before" + std::to_string(i);
        if (SendOne(front, "127.0.0.2", subject)) acknowledged.insert(subject);
    }
    EXPECT_EQ(acknowledged.size(), 6u);
    for (HostProcess* host : {&a, &b}) {
        // Round robin gave each some of the mail, and each saw the client's
        // own address, not the balancer's; the health checks left no line.
        const std::string out = host->Stdout();
        EXPECT_FALSE(LinesWith(out, " MailReceived accepted").empty()) << out;
        EXPECT_TRUE(LinesWith(out, " 127.0.0.1 ").empty()) << out;
        for (const std::string& line : LinesWith(out, " MailReceived ")) {
            EXPECT_NE(line.find(" 127.0.0.2 MailReceived"), std::string::npos) << line;
        }
    }

    const size_t beforeKill = LinesWith(b.Stdout(), "127.0.0.2 MailReceived accepted").size();
    ASSERT_EQ(a.Stop(SIGKILL), 128 + SIGKILL);
    for (int i = 0; i < 6; ++i) {
        const std::string subject = "after" + std::to_string(i);
        EXPECT_TRUE(SendOne(front, "127.0.0.2", subject)) << subject;
        acknowledged.insert(subject);
    }
    EXPECT_EQ(LinesWith(b.Stdout(), "127.0.0.2 MailReceived accepted").size(), beforeKill + 6)
        << "the surviving backend took every new client";

    const std::multiset<std::string> subjects = StoredSubjects(MaildirText(maildir));
    for (const std::string& s : acknowledged) EXPECT_EQ(subjects.count(s), 1u) << s;
    EXPECT_EQ(subjects.size(), acknowledged.size());
}

}  // namespace
}  // namespace ovt::host::test
