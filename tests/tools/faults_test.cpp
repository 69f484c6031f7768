// ovt-smtpd under faults: killed during transfers, a full disk, a file size
// limit, a mailbox another program holds locked, a storage directory that
// goes away. No partial message may ever look stored, every failure is a
// temporary one (451), and the program goes on serving.
#include <sys/file.h>
#include <sys/mount.h>

#include <cstring>

#include "host_harness.h"

namespace ovt::host::test {
namespace {

struct Mode {
    const char* option;
    const char* path;  // relative to the test's directory
};
const Mode kModes[] = {{"--dir", "mail"}, {"--maildir", "mail"}, {"--mbox", "mailbox"}};

// A message body of about `bytes` bytes, in numbered lines.
std::string Body(size_t bytes) {
    std::string body = "Subject: fault test\r\n\r\n";
    for (int i = 0; body.size() < bytes; ++i) {
        body += "line " + std::to_string(i) + " of a message that must arrive whole\r\n";
    }
    return body;
}

// A mailbox of one message of `bytes` bytes, as another program may have left it.
std::string MailboxOfSize(size_t bytes) {
    std::string box = "From old@client.test Mon Jan  1 00:00:00 2024\nSubject: old\n\n";
    box += std::string(bytes - box.size() - 2, 'x') + "\n\n";
    return box;
}

// Opens a transaction up to the 354 reply; false when the server said otherwise.
bool OpenData(RawClient& client, const std::string& sender, const std::vector<std::string>& to) {
    if (client.ReadUntil("220 ").find("220 ") == std::string::npos) return false;
    std::string lines = "HELO client.test\r\nMAIL FROM:<" + sender + ">\r\n";
    for (const std::string& r : to) lines += "RCPT TO:<" + r + ">\r\n";
    client.Send(lines + "DATA\r\n");
    return client.ReadUntil("354 ").find("354 ") != std::string::npos;
}

// The first complete reply line after the 354 in what a client received;
// empty while there is none.
std::string LineAfterData(const std::string& received) {
    const size_t data = received.find("354 ");
    if (data == std::string::npos) return {};
    const size_t start = received.find("\r\n", data);
    const size_t end = start == std::string::npos ? start : received.find("\r\n", start + 2);
    return end == std::string::npos ? std::string() : received.substr(start + 2, end - start - 2);
}

// Text no server sends: ReadUntil with it reads for the whole time given.
constexpr std::string_view kNever = "\x01never";

// Ends the data; gives the reply to it.
std::string EndData(RawClient& client, int timeoutMs = 10000) {
    client.Send(".\r\n");
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string reply;
    while (reply.empty() && Clock::now() < deadline) {
        reply = LineAfterData(client.ReadUntil(kNever, 20));
    }
    return reply;
}

// Sends one small message; gives the reply to its end of data.
std::string SendSmall(int port) {
    RawClient client(port);
    if (!OpenData(client, "a@client.test", {"b@example.org"})) return "no 354";
    client.Send("Subject: small\r\n\r\nsmall\r\n");
    return EndData(client);
}

// The stored messages: the files under their final names, or the messages
// of the mailbox (each checked to start with a well-formed From line).
std::vector<std::string> StoredMessages(const Mode& mode, const std::string& storage) {
    std::vector<std::string> messages;
    const std::string option = mode.option;
    if (option == "--mbox") {
        const std::string content = ReadFile(storage);
        size_t pos = 0;
        while (pos < content.size()) {
            std::string sender;
            std::time_t when = 0;
            size_t length = 0;
            if (!ParseFromLine(std::string_view(content).substr(pos), &sender, &when, &length)) {
                messages.push_back("BAD FROM LINE AT " + std::to_string(pos));
                break;
            }
            pos += length;
            size_t next = content.find("\n\nFrom ", pos);
            next = next == std::string::npos ? content.size() : next + 2;
            messages.push_back(content.substr(pos, next - pos));
            pos = next;
        }
        return messages;
    }
    const std::string dir = option == "--maildir" ? storage + "/new" : storage;
    for (const std::string& name : ListDir(dir)) {
        if (name.front() == '.') continue;
        messages.push_back(ReadFile(dir + "/" + name));
    }
    return messages;
}

// What a crashed run may leave: names no reader takes for a message.
std::vector<std::string> Leftovers(const Mode& mode, const TempDir& dir) {
    const std::string option = mode.option;
    std::vector<std::string> found;
    if (option == "--maildir") return ListDir(dir / "mail/tmp");
    for (const std::string& name : ListDir(option == "--dir" ? dir / "mail" : dir.path())) {
        if (name.front() == '.') found.push_back(name);
    }
    return found;
}

TEST(Faults, KillDuringTransfersLeavesOnlyWholeMessages) {
    const std::string body = Body(200000);
    const std::vector<std::string> recipients = {"one@example.org", "two@example.org"};
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.option);
        TempDir dir;
        const std::string storage = dir / mode.path;
        HostProcess host(dir);
        ASSERT_TRUE(host.Start({mode.option, storage}));

        // Six clients in their data phase; three finish, three are cut off
        // halfway by the kill.
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < 6; ++i) {
            clients.push_back(std::make_unique<RawClient>(host.port()));
            ASSERT_TRUE(OpenData(*clients.back(), "sender@client.test", recipients));
            clients.back()->Send(body.substr(0, body.size() / 2));
        }
        int accepted = 0;
        for (int i = 0; i < 3; ++i) {
            clients[i]->Send(body.substr(body.size() / 2));
            accepted += EndData(*clients[i]).rfind("250 ", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(accepted, 3);
        for (int i = 3; i < 6; ++i) clients[i]->Send(body.substr(body.size() / 2, 50000));
        ASSERT_TRUE(host.WaitForStdout(" MailStart "));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(host.Stop(SIGKILL), 128 + SIGKILL);

        // A mailbox keeps the empty line that ends each message, with LF line ends.
        const bool mbox = std::string(mode.option) == "--mbox";
        const std::string whole = mbox ? LfLineEnds(body + "\r\n")
                                       : EnvelopeLines("sender@client.test", recipients) + body;
        const std::vector<std::string> stored = StoredMessages(mode, storage);
        EXPECT_EQ(stored.size(), static_cast<size_t>(accepted));
        for (const std::string& message : stored) {
            EXPECT_TRUE(WithoutReceived(message) == whole)
                << "a stored message is not whole: " << message.size() << " bytes of "
                << whole.size() << "\n"
                << message.substr(0, 200);
        }
        // The cut-off messages of a mailbox stayed in spool files no reader
        // takes; those of --dir and --maildir had no name and went with the
        // process...
        EXPECT_EQ(Leftovers(mode, dir).empty(), !mbox);
        // ...and the next start removes the spool files.
        HostProcess again(dir);
        ASSERT_TRUE(again.Start({mode.option, storage}));
        EXPECT_EQ(Leftovers(mode, dir), std::vector<std::string>{});
        EXPECT_EQ(StoredMessages(mode, storage).size(), static_cast<size_t>(accepted));
    }
}

// A small tmpfs of its own, unmounted when the object goes.
class SmallTmpfs {
  public:
    SmallTmpfs(const std::string& dir, const std::string& size) : dir_(dir) {
        std::filesystem::create_directories(dir);
        mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~SmallTmpfs() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

  private:
    std::string dir_;
    bool mounted_ = false;
};

TEST(Faults, FullDiskIsATemporaryFailure) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const struct {
        Mode mode;
        size_t prefill;  // bytes already in the mailbox
        size_t message;
    } cases[] = {
        {kModes[0], 0, 400000},
        {kModes[1], 0, 400000},
        // The spool file fits, its copy in the mailbox does not.
        {kModes[2], 0, 400000},
        {kModes[2], 150000, 120000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode.option) + " prefill " + std::to_string(c.prefill));
        TempDir dir;
        SmallTmpfs disk(dir / "disk", "320k");
        if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        const std::string storage = dir / "disk" + "/" + c.mode.path;
        if (c.prefill > 0) WriteFile(storage, MailboxOfSize(c.prefill));
        HostProcess host(dir);
        ASSERT_TRUE(host.Start({c.mode.option, storage}));

        RawClient client(host.port());
        ASSERT_TRUE(OpenData(client, "a@client.test", {"b@example.org"}));
        client.Send(Body(c.message));
        const std::string reply = EndData(client);
        EXPECT_EQ(reply.substr(0, 4), "451 ") << reply;
        ASSERT_TRUE(host.WaitForStdout(" MailReceived refused"));
        // Nothing of it is kept, and the mailbox is as it was.
        EXPECT_EQ(StoredMessages(c.mode, storage).size(), c.prefill > 0 ? 1u : 0u);
        EXPECT_EQ(Leftovers(c.mode, dir).size(), 0u);
        if (c.prefill > 0) {
            EXPECT_EQ(std::filesystem::file_size(storage), c.prefill);
        }
        // The same session and the program go on.
        client.Send("QUIT\r\n");
        EXPECT_NE(client.ReadUntil("221 ").find("221 "), std::string::npos);
        if (c.prefill == 0) {
            EXPECT_EQ(SendSmall(host.port()).substr(0, 4), "250 ");
        }
    }
}

TEST(Faults, FileSizeLimitIsATemporaryFailure) {
    const struct {
        Mode mode;
        int limitBlocks;  // ulimit -f of sh: 512-byte blocks; the program's log stays below it
        size_t prefill;   // bytes already in the mailbox
        size_t message;
        const char* reply;
    } cases[] = {
        {kModes[0], 64, 0, 200000, "451 "},
        {kModes[1], 64, 0, 200000, "451 "},
        {kModes[2], 64, 0, 200000, "451 "},
        // The spool file fits, and the append runs into the limit after its
        // first 64 KiB chunk: the mailbox is cut back, and the answer is the
        // same 451, given in MailReceived in place of the component's 550.
        {kModes[2], 600, 200000, 150000, "451 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode.option) + " prefill " + std::to_string(c.prefill));
        TempDir dir;
        const std::string storage = dir / c.mode.path;
        if (c.prefill > 0) WriteFile(storage, MailboxOfSize(c.prefill));
        HostProcess host(
            dir,
            {"sh", "-c", "ulimit -f " + std::to_string(c.limitBlocks) + " && exec \"$@\"", "sh"});
        ASSERT_TRUE(host.Start({c.mode.option, storage}));
        RawClient client(host.port());
        ASSERT_TRUE(OpenData(client, "a@client.test", {"b@example.org"}));
        client.Send(Body(c.message));
        EXPECT_EQ(EndData(client).substr(0, 4), c.reply);
        if (c.prefill > 0) {
            EXPECT_EQ(std::filesystem::file_size(storage), c.prefill);
        } else {
            EXPECT_TRUE(StoredMessages(c.mode, storage).empty());
        }
        EXPECT_EQ(Leftovers(c.mode, dir).size(), 0u);
        EXPECT_EQ(SendSmall(host.port()).substr(0, 4), "250 ") << "the program did not go on";
    }
}

TEST(Faults, LockedMailboxIsWaitedForWithoutStallingOthers) {
    const struct {
        int releaseAfterMs;  // -1: held until the wait is over
        const char* reply;
    } cases[] = {{-1, "451 "}, {150, "250 "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        TempDir dir;
        const std::string mbox = dir / "mailbox";
        HostProcess host(dir);
        ASSERT_TRUE(host.Start({"--mbox", mbox, "--mailbox-wait", "600"}));

        // Another program holds the mailbox's lock, as a mail reader does.
        const int holder = open(mbox.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        ASSERT_EQ(fcntl(holder, F_SETLK, &lock), 0);

        RawClient client(host.port());
        ASSERT_TRUE(OpenData(client, "a@client.test", {"b@example.org"}));
        client.Send("Subject: locked\r\n\r\nbody\r\n");
        // The MAIL and QUIT sent with the end of the data wait, and are answered
        // after the message, as pipelining asks.
        client.Send(".\r\nMAIL FROM:<c@client.test>\r\nQUIT\r\n");
        const auto start = Clock::now();
        ASSERT_TRUE(host.WaitForStdout("the mailbox is locked by another process"));

        // Meanwhile another client is served.
        RawClient other(host.port());
        EXPECT_NE(other.ReadUntil("220 ").find("220 "), std::string::npos);
        other.Send("NOOP\r\n");
        EXPECT_NE(other.ReadUntil("250 OK").find("250 OK"), std::string::npos);
        EXPECT_EQ(LineAfterData(client.ReadUntil(kNever, 50)), "")
            << "answered before the lock went";

        if (c.releaseAfterMs >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.releaseAfterMs));
            lock.l_type = F_UNLCK;
            fcntl(holder, F_SETLK, &lock);
        }
        const std::string all = client.ReadUntil("221 ");
        const auto waited = Clock::now() - start;
        const size_t data = all.find("354 ");
        ASSERT_NE(data, std::string::npos);
        const std::string after = all.substr(all.find("\r\n", data) + 2);
        EXPECT_EQ(after.substr(0, 4), c.reply) << after;
        const std::string rest = after.substr(after.find("\r\n") + 2);
        EXPECT_EQ(rest.substr(0, 4), "250 ") << "the pipelined MAIL: " << after;
        EXPECT_NE(rest.find("\r\n221 "), std::string::npos) << after;
        if (c.releaseAfterMs < 0) {
            EXPECT_GE(waited, std::chrono::milliseconds(550));
        }
        close(holder);
        ASSERT_TRUE(host.WaitForStdout(" Disconnected"));
        EXPECT_EQ(StoredMessages(kModes[2], mbox).size(), c.releaseAfterMs >= 0 ? 1u : 0u);
        EXPECT_EQ(Leftovers(kModes[2], dir).size(), 0u);
    }
}

TEST(Faults, FailedRenameAtTheLastStepIsATemporaryFailure) {
    if (geteuid() != 0) GTEST_SKIP() << "a read-only bind mount needs root";
    TempDir dir;
    const std::string maildir = dir / "mail";
    for (const char* sub : {"", "/tmp", "/new", "/cur"}) mkdir((maildir + sub).c_str(), 0700);
    // new/ is a directory the program can open, but nothing can be renamed
    // into it. The program holds its directories from the start, so the
    // mount comes first.
    const std::string target = maildir + "/new";
    if (mount(target.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
    }
    const bool readOnly =
        mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    HostProcess host(dir);
    if (readOnly && !host.Start({"--maildir", maildir})) {
        umount2(target.c_str(), MNT_DETACH);
        FAIL() << "the program did not start";
    }
    RawClient client(host.port());
    std::string reply;
    if (readOnly && OpenData(client, "a@client.test", {"b@example.org"})) {
        client.Send("Subject: late\r\n\r\nbody\r\n");
        reply = EndData(client);
    }
    umount2(target.c_str(), MNT_DETACH);
    if (!readOnly) GTEST_SKIP() << "cannot make a bind mount read-only here";
    // The answer to the message is a temporary failure, in place of the
    // component's 550, and the session goes on.
    EXPECT_EQ(reply.substr(0, 4), "451 ") << reply;
    client.Send("NOOP\r\n");
    const std::string next = client.ReadUntil("250 OK");
    EXPECT_NE(next.find("250 OK"), std::string::npos) << next << host.Stdout();
    EXPECT_TRUE(ListDir(maildir + "/tmp").empty());
    EXPECT_TRUE(ListDir(maildir + "/new").empty());
    EXPECT_EQ(SendSmall(host.port()).substr(0, 4), "250 ");
}

TEST(Faults, RemovedStorageDirectoryIsMadeAgain) {
    for (const Mode& mode : {kModes[0], kModes[1]}) {
        SCOPED_TRACE(mode.option);
        TempDir dir;
        const std::string storage = dir / mode.path;
        HostProcess host(dir);
        ASSERT_TRUE(host.Start({mode.option, storage}));

        // Gone during the data: the message cannot be kept.
        RawClient client(host.port());
        ASSERT_TRUE(OpenData(client, "a@client.test", {"b@example.org"}));
        client.Send("Subject: lost\r\n\r\nbody\r\n");
        std::filesystem::remove_all(storage);
        EXPECT_EQ(EndData(client).substr(0, 4), "451 ");
        EXPECT_TRUE(std::filesystem::is_directory(storage));

        // Gone between messages: the next one is stored as usual.
        std::filesystem::remove_all(storage);
        EXPECT_EQ(SendSmall(host.port()).substr(0, 4), "250 ");
        EXPECT_EQ(StoredMessages(mode, storage).size(), 1u);
    }
}

}  // namespace
}  // namespace ovt::host::test
