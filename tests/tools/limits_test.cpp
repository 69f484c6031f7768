// What one client may take of ovt-smtpd under its defaults: recipients, the
// memory they hold, and connections from one address across threads.
#include <cstring>

#include "host_harness.h"

namespace ovt::host::test {
namespace {

// Resident memory of a process in bytes (now, or its peak), from /proc.
int64_t MemoryOf(pid_t pid, const char* field) {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field))) * 1024;
    }
    return -1;
}

// The sanitizer builds keep freed memory in quarantine: their figures say
// nothing about the program's.
constexpr bool kMemoryFiguresMeanSomething =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    false;
#else
    true;
#endif

int Count(const std::string& text, std::string_view part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// 120,000 pipelined RCPTs in one transaction (20,000 in the sanitizer
// builds, which are slow and check no memory figure), the replies read as
// they come.
// With the defaults the 1000th recipient is the last taken and the peak
// stays small; with no limit every one is taken, and once the session is
// over its memory is given back.
TEST(HostLimits, RecipientFloodIsBoundedAndItsMemoryGivenBack) {
    constexpr int kRecipients = kMemoryFiguresMeanSomething ? 120000 : 20000;
    constexpr int64_t kMiB = 1 << 20;
    const struct {
        std::vector<std::string> args;
        int accepted;
    } cases[] = {
        {{}, 1000},
        {{"--max-recipients", "0"}, kRecipients},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accepted);
        TempDir dir;
        HostProcess host(dir);
        std::vector<std::string> args = {"--dir", dir / "mail"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(host.Start(args));
        const int64_t before = MemoryOf(host.pid(), "VmRSS:");

        RawClient client(host.port());
        std::string received;
        std::thread reader([&] { received = client.ReadUntil("\r\n221 ", 120000); });
        client.Send("EHLO client.test\r\nMAIL FROM:<a@client.test>\r\n");
        std::string chunk;
        for (int i = 0; i < kRecipients; ++i) {
            chunk += "RCPT TO:<user" + std::to_string(i) + "@example.org>\r\n";
            if (chunk.size() > 65536 || i + 1 == kRecipients) client.Send(std::exchange(chunk, {}));
        }
        client.Send("QUIT\r\n");
        reader.join();
        ASSERT_NE(received.find("\r\n221 "), std::string::npos) << received.size();
        EXPECT_EQ(Count(received, "... recipient ok\r\n"), c.accepted);
        EXPECT_EQ(Count(received, "\r\n452 Too many recipients"), kRecipients - c.accepted);
        ASSERT_TRUE(host.WaitForStdout(" Disconnected"));
        if (!kMemoryFiguresMeanSomething) continue;
        const int64_t peak = MemoryOf(host.pid(), "VmHWM:");
        const int64_t after = MemoryOf(host.pid(), "VmRSS:");
        if (c.accepted < kRecipients) {
            EXPECT_LT(peak - before, 10 * kMiB) << "peak " << peak << ", at the start " << before;
        }
        EXPECT_LT(after - before, 4 * kMiB)
            << "after the session " << after << ", at the start " << before << ", peak " << peak;
    }
}

// --max-per-address 2 with four threads on one listener: two connections
// from 127.0.0.1 are served, whichever threads the kernel gave them to.
TEST(HostLimits, PerAddressLimitCountsAcrossThreads) {
    TempDir dir;
    HostProcess host(dir);
    ASSERT_TRUE(host.Start({"--dir", dir / "mail", "--threads", "4", "--max-per-address", "2"}));
    std::vector<std::unique_ptr<RawClient>> clients;
    int greeted = 0;
    int refused = 0;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<RawClient>(host.port()));
        const std::string first = clients.back()->ReadUntil("\r\n");
        greeted += first.rfind("220 ", 0) == 0 ? 1 : 0;
        refused += first.find("421 ") == 0 &&
                           first.find("Too many connections, try again later") != std::string::npos
                       ? 1
                       : 0;
    }
    EXPECT_EQ(greeted, 2);
    EXPECT_EQ(refused, 6);
    // A place that is given back is taken again.
    clients.front()->Send("QUIT\r\n");
    clients.front()->ReadUntil("221 ");
    clients.front()->Close();
    ASSERT_TRUE(host.WaitForStdout(" Disconnected"));
    RawClient again(host.port());
    EXPECT_EQ(again.ReadUntil("\r\n").substr(0, 4), "220 ");
}

}  // namespace
}  // namespace ovt::host::test
