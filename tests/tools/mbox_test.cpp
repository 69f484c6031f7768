// --mbox as mail readers meet it: formail, mutt and Python's mailbox module
// read exactly the messages that were acknowledged, each whole, also after
// the program was killed in the middle of appends and after another writer
// left a message cut short. The messages are compared without the program's
// Received line (--no-received), whose length changes with the time.
#include <fcntl.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>

#include "host_harness.h"

namespace ovt::host::test {
namespace {

std::string ReadersScript() {
    return (std::filesystem::path(__FILE__).parent_path() / "mbox_readers.py").string();
}

// The message of an id "NAME-SIZE", as mbox_readers.py makes it, with LF
// line ends: a Subject line, an empty line, numbered lines up to about SIZE.
std::string MessageText(const std::string& id) {
    const size_t size = std::stoul(id.substr(id.rfind('-') + 1));
    std::string text = "Subject: " + id + "\n\n";
    for (int i = 0; text.size() < size; ++i) {
        text += id + " " + std::to_string(i) + " abcdefghijklmnopqrstuvwxyz0123456789\n";
    }
    return text;
}

std::string WithCrLf(const std::string& lf) {
    std::string out;
    for (char c : lf) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The message as the program appends it: its From line, the message, the empty line.
std::string InMailbox(const std::string& id) {
    return "From a@client.test Mon Jan  1 00:00:00 2024\n" + MessageText(id) + "\n";
}

// What each reader found: reader name to the ids in order, or to "bad: ...".
std::map<std::string, std::vector<std::string>> ReadWithEveryReader(const TempDir& dir,
                                                                    const std::string& mbox) {
    const RunResult run = RunToEnd(dir, {"python3", ReadersScript(), mbox}, {}, 120000);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::map<std::string, std::vector<std::string>> found;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string reader;
        words >> reader;
        for (std::string word; words >> word;) found[reader].push_back(word);
    }
    EXPECT_EQ(found.size(), 3u) << run.output;
    return found;
}

// Sends one message on a connection of its own; true when it got its 250.
bool SendMessage(int port, const std::string& id, std::atomic<bool>* dotSent = nullptr) {
    RawClient client(port);
    if (client.ReadUntil("220 ").find("220 ") == std::string::npos) return false;
    client.Send(
        "HELO client.test\r\nMAIL FROM:<a@client.test>\r\nRCPT TO:<b@example.org>\r\n"
        "DATA\r\n");
    if (client.ReadUntil("354 ").find("354 ") == std::string::npos) return false;
    client.Send(WithCrLf(MessageText(id)));
    if (dotSent != nullptr) *dotSent = true;
    client.Send(".\r\n");
    return client.ReadUntil("250 message accepted").find("250 message accepted") !=
           std::string::npos;
}

off_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A unique name of a process that has ended, as the program's spool files carry it.
std::string NameOfEndedProcess() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return "1700000000.M000001P" + std::to_string(child) + "Q1";
}

// A mailbox holding one whole message and then what a killed writer left.
// Found at the start, or before an append while the program runs, the tail
// is set apart in a file beside the mailbox and the next message starts on
// a line of its own after an empty line.
TEST(Mbox, CutTailIsSetApartAndTheNextMessageStandsAlone) {
    OVT_REQUIRE_TOOL("python3", "python3");
    OVT_REQUIRE_TOOL("formail", "procmail");
    OVT_REQUIRE_TOOL("mutt", "mutt");
    const std::string kept = InMailbox("kept-300");
    const std::string cut = InMailbox("cut-2000");
    const struct {
        const char* name;
        std::string tail;
        bool whileRunning;
        bool marker;  // the killed append's spool file is there, named after its start
    } cases[] = {
        {"in a line", cut.substr(0, 700), false, false},
        {"in a line, while running", cut.substr(0, 700), true, false},
        {"at a line end", cut.substr(0, cut.find('\n', 500) + 1), false, false},
        {"at a line end, while running", cut.substr(0, cut.find('\n', 500) + 1), true, false},
        {"in the From line", cut.substr(0, 2), false, false},
        {"in the From line, while running", cut.substr(0, 2), true, false},
        // Cut after the message's empty line between header and body: the
        // mailbox ends as a whole one does, and only the spool file tells.
        {"after an empty line", cut.substr(0, cut.find("\n\n") + 2), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string mbox = dir / "mailbox";
        WriteFile(mbox, c.whileRunning ? kept : kept + c.tail);
        if (c.marker) {
            WriteFile(dir / (".mailbox." + NameOfEndedProcess() + ".at-" +
                             std::to_string(kept.size()) + ".append"),
                      WithCrLf(cut));
        }
        HostProcess host(dir);
        ASSERT_TRUE(host.Start({"--mbox", mbox, "--no-received"}));
        if (c.whileRunning) {
            std::ofstream(mbox, std::ios::app | std::ios::binary) << c.tail;
        }
        ASSERT_TRUE(SendMessage(host.port(), "new-500"));
        ASSERT_TRUE(host.WaitForStdout(" MailReceived accepted"));

        const std::vector<std::string> expected = {"kept-300", "new-500"};
        for (const auto& [reader, ids] : ReadWithEveryReader(dir, mbox)) {
            EXPECT_EQ(ids, expected) << reader;
        }
        // The tail is kept, whole, in the one file beside the mailbox the note names.
        std::vector<std::string> apart;
        for (const std::string& name : ListDir(dir.path())) {
            if (name.rfind("mailbox.unacknowledged.", 0) == 0) apart.push_back(name);
        }
        ASSERT_EQ(apart.size(), 1u);
        EXPECT_EQ(ReadFile(dir / apart[0]), c.tail);
        EXPECT_EQ(
            LinesWith(host.Stdout(), " never acknowledged: set apart in " + dir / apart[0]).size(),
            1u)
            << host.Stdout();
        EXPECT_EQ(LinesWith(host.Stdout(), std::to_string(c.tail.size()) + " bytes").size(), 1u)
            << host.Stdout();
        // Nothing else is left beside the mailbox.
        for (const std::string& name : ListDir(dir.path())) {
            EXPECT_NE(name.front(), '.') << name;
        }
    }
}

// Rounds of clients sending messages of 1 KB to 1 MB on four connections
// at once, each ended by a kill -9: every other one at a random moment, the
// others as soon as the mailbox grows (in the middle of an append). Every
// start mends what the kill left. Afterwards each reader finds every acknowledged
// message, whole, once, and besides them at most messages whose 250 the
// kill stopped on its way.
TEST(Mbox, RandomKillsDuringAppendsLeaveOnlyAcknowledgedMessages) {
    OVT_REQUIRE_TOOL("python3", "python3");
    OVT_REQUIRE_TOOL("formail", "procmail");
    OVT_REQUIRE_TOOL("mutt", "mutt");
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    TempDir dir;
    const std::string mbox = dir / "mailbox";
    std::set<std::string> acknowledged, unanswered;
    std::mutex lock;
    int mended = 0;
    constexpr int kRounds = 50;
    constexpr int kClients = 4;
    for (int round = 0; round < kRounds; ++round) {
        HostProcess host(dir);
        ASSERT_TRUE(host.Start({"--mbox", mbox, "--quiet", "--no-received"}));
        mended += static_cast<int>(LinesWith(host.Stdout(), "never acknowledged").size());
        std::atomic<bool> killed{false};
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            const unsigned clientSeed = random();
            clients.emplace_back([&, c, clientSeed] {
                std::mt19937 sizes(clientSeed);
                for (int n = 0; !killed; ++n) {
                    const size_t size =
                        sizes() % 2 == 0 ? 1000 + sizes() % 4000 : 200000 + sizes() % 800000;
                    const std::string id = "r" + std::to_string(round) + "c" + std::to_string(c) +
                                           "n" + std::to_string(n) + "-" + std::to_string(size);
                    std::atomic<bool> dotSent{false};
                    const bool ok = SendMessage(host.port(), id, &dotSent);
                    const std::lock_guard<std::mutex> hold(lock);
                    if (ok) {
                        acknowledged.insert(id);
                    } else if (dotSent) {
                        unanswered.insert(id);
                    }
                }
            });
        }
        if (round % 2 == 0) {
            // Aimed at an append: the kill follows the mailbox's first growth
            // after a few more looks at its size.
            const auto before = FileSize(mbox);
            const auto until = Clock::now() + std::chrono::seconds(5);
            while (FileSize(mbox) == before && Clock::now() < until) {
            }
            for (unsigned looks = random() % 40; looks > 0; --looks) FileSize(mbox);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 60));
        }
        // No client starts another message: one that connected to the
        // freed port could reach itself (a TCP simultaneous open).
        killed = true;
        EXPECT_EQ(host.Stop(SIGKILL), 128 + SIGKILL);
        for (std::thread& t : clients) t.join();
    }
    {
        HostProcess host(dir);
        ASSERT_TRUE(host.Start({"--mbox", mbox, "--quiet", "--no-received"}));
        mended += static_cast<int>(LinesWith(host.Stdout(), "never acknowledged").size());
    }
    ASSERT_GT(acknowledged.size(), size_t{kRounds / 5});
    std::cout << acknowledged.size() << " messages acknowledged, " << unanswered.size()
              << " unanswered at the kills, " << mended << " cut tails set apart\n";

    for (const auto& [reader, ids] : ReadWithEveryReader(dir, mbox)) {
        SCOPED_TRACE(reader);
        if (!ids.empty() && ids[0] == "bad:") {
            std::string why;
            for (const std::string& word : ids) why += " " + word;
            FAIL() << reader << why;
        }
        const std::multiset<std::string> read(ids.begin(), ids.end());
        for (const std::string& id : acknowledged) EXPECT_EQ(read.count(id), 1u) << id;
        for (const std::string& id : read) {
            EXPECT_TRUE(acknowledged.count(id) == 1 || unanswered.count(id) == 1) << id;
            EXPECT_EQ(read.count(id), 1u) << id;
        }
    }
}

}  // namespace
}  // namespace ovt::host::test
