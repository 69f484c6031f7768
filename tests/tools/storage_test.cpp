// What each storage keeps of a message whose session ends in its data phase:
// nothing, whether the client goes away or the program is stopped.
#include "host_harness.h"

namespace ovt::host::test {
namespace {

// The path of the file the component writes, from the MailStart line.
std::string MailStartPath(const std::string& out) {
    const auto lines = LinesWith(out, " MailStart ");
    if (lines.size() != 1) return {};
    return lines[0].substr(lines[0].find(" MailStart ") + 11);
}

TEST(Storage, SessionEndingInDataLeavesNoMessage) {
    const struct {
        const char* option;
        const char* path;
        std::vector<std::string> emptyDirs;  // relative to the storage path
    } modes[] = {
        {"--dir", "mail", {""}},
        {"--maildir", "mail", {"/tmp", "/new", "/cur"}},
        {"--mbox", "mailbox", {}},
    };
    for (const auto& mode : modes) {
        for (const bool stopServer : {false, true}) {
            SCOPED_TRACE(std::string(mode.option) +
                         (stopServer ? ", server stopped" : ", client gone"));
            TempDir dir;
            HostProcess host(dir);
            const std::string storage = dir / mode.path;
            // A stop that does not wait for the transaction to finish.
            ASSERT_TRUE(host.Start({mode.option, storage, "--drain-timeout", "0"}));

            RawClient client(host.port());
            ASSERT_NE(client.ReadUntil("220 ").find("220 "), std::string::npos);
            client.Send(
                "HELO client.test\r\nMAIL FROM:<a@client.test>\r\nRCPT TO:<b@example.org>\r\n");
            ASSERT_NE(client.ReadUntil("recipient ok").find("recipient ok"), std::string::npos);
            client.Send("DATA\r\n");
            ASSERT_NE(client.ReadUntil("354 ").find("354 "), std::string::npos);
            client.Send("Subject: partial\r\n\r\nhalf a message\r\n");

            // DATA has made the message's file (its lines may still be in
            // the component's buffer): a mailbox's spool file, or for --dir
            // and --maildir a file with no name yet, which no reader sees...
            ASSERT_TRUE(host.WaitForStdout(" MailStart "));
            const std::string partial = MailStartPath(host.Stdout());
            ASSERT_FALSE(partial.empty()) << host.Stdout();
            ASSERT_EQ(std::filesystem::exists(partial), mode.emptyDirs.empty()) << partial;
            for (const std::string& sub : mode.emptyDirs) {
                EXPECT_TRUE(ListDir(storage + sub).empty()) << storage + sub;
            }

            // ...and the end of the session takes it away.
            if (stopServer) {
                EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Stderr();
                EXPECT_EQ(LinesWith(host.Stdout(), "stopped: 0 messages accepted").size(), 1u);
            } else {
                client.Close();
                ASSERT_TRUE(host.WaitForStdout(" Disconnected incomplete message discarded"))
                    << host.Stdout();
            }
            EXPECT_FALSE(std::filesystem::exists(partial)) << partial;
            for (const std::string& sub : mode.emptyDirs) {
                EXPECT_TRUE(ListDir(storage + sub).empty()) << storage + sub;
            }
            if (mode.emptyDirs.empty()) {
                EXPECT_EQ(ReadFile(storage), "");
            }
            for (const std::string& name : ListDir(dir.path())) {
                const bool ours = name == mode.path || name.rfind("host.", 0) == 0;
                EXPECT_TRUE(ours) << "left behind: " << name;
            }
        }
    }
}

TEST(Storage, MessageThatCannotBeStoredIsRefusedAndRemoved) {
    OVT_REQUIRE_TOOL("swaks", "swaks");
    TempDir dir;
    HostProcess host(dir);
    const std::string maildir = dir / "mail";
    ASSERT_TRUE(host.Start({"--maildir", maildir}));
    // new/ is no longer a directory, so no message can be made or stored
    // there: DATA is refused, and the client keeps the message.
    std::filesystem::remove(maildir + "/new");
    WriteFile(maildir + "/new", "");

    WriteFile(dir / "data", "Subject: lost\n\nbody");
    const RunResult run =
        RunToEnd(dir, {"swaks", "--server", "127.0.0.1:" + std::to_string(host.port()), "--from",
                       "a@client.test", "--to", "b@example.org", "--data", "@" + (dir / "data")});
    EXPECT_EQ(run.exitCode, 25) << run.output;  // swaks: DATA refused
    // A temporary failure: the client keeps the message.
    EXPECT_NE(run.output.find("451 4.3.0 "), std::string::npos) << run.output;
    ASSERT_TRUE(host.WaitForStdout(" Disconnected"));
    EXPECT_TRUE(ListDir(maildir + "/tmp").empty());
    EXPECT_EQ(LinesWith(host.Stdout(), " MailReceived refused with a temporary failure: ").size(),
              1u)
        << host.Stdout();
    EXPECT_EQ(host.Stop(SIGTERM), 0);
    EXPECT_EQ(LinesWith(host.Stdout(), "stopped: 0 messages accepted").size(), 1u);
}

}  // namespace
}  // namespace ovt::host::test
