// What ovt-smtpd writes about its sessions: session ids and client
// addresses on every line, the message's particulars, client text escaped
// and cut, and the same as JSON objects.
#include "host_harness.h"

namespace ovt::host::test {
namespace {

TEST(HostLog, ClientTextIsEscapedAndCut) {
    TempDir dir;
    HostProcess host(dir);
    ASSERT_TRUE(host.Start({"--dir", dir / "mail"}));
    RawClient client(host.port());
    const int clientPort = client.local_port();
    ASSERT_NE(client.ReadUntil("220 ").find("220 "), std::string::npos);
    // C1 NEL, a right-to-left override, a first strong isolate, ESC, DEL, a
    // byte that is not UTF-8 (the component hands it on as U+FFFD), and a
    // backslash; then a 20,000-byte command.
    client.Send(
        "NOOP a\xc2\x85"
        "b\xe2\x80\xae"
        "c\xe2\x81\xa8"
        "d\x1b[31me\x7f\xff\\ caf\xc3\xa9\r\n");
    client.Send("NOOP " + std::string(20000, 'x') + "\r\n");
    client.Send("QUIT\r\n");
    ASSERT_NE(client.ReadUntil("221 ").find("221 "), std::string::npos);
    ASSERT_TRUE(host.WaitForStdout(" Disconnected"));
    const std::string out = host.Stdout();

    const auto commands = LinesWith(out, " Command NOOP ");
    ASSERT_EQ(commands.size(), 2u) << out;
    EXPECT_NE(commands[0].find(
                  "NOOP a\\u0085b\\u202ec\\u2068d\\x1b[31me\\x7f\xef\xbf\xbd\\x5c caf\xc3\xa9"),
              std::string::npos)
        << commands[0];
    EXPECT_LT(commands[1].size(), 400u);
    EXPECT_NE(commands[1].find("...(19805 more bytes)"), std::string::npos) << commands[1];
    // No byte of the output is a control character or one of those marks.
    for (const std::string& hidden :
         {std::string("\xc2\x85"), std::string("\xe2\x80\xae"), std::string("\xe2\x81\xa8"),
          std::string("\x1b"), std::string("\x7f")}) {
        EXPECT_EQ(out.find(hidden), std::string::npos);
    }
    // The Connecting line gives the client's port.
    const auto connecting = LinesWith(out, " Connecting allow ");
    ASSERT_EQ(connecting.size(), 1u) << out;
    EXPECT_NE(connecting[0].find(" port=" + std::to_string(clientPort)), std::string::npos)
        << connecting[0];
    // Every event line names the session and the client.
    for (const char* event : {" Connecting ", " Connected", " Command ", " Disconnected"}) {
        for (const std::string& line : LinesWith(out, event)) {
            EXPECT_NE(line.find(" s1 127.0.0.1 "), std::string::npos) << line;
        }
    }
}

TEST(HostLog, JsonLinesCarryTheMessageParticulars) {
    OVT_REQUIRE_TOOL("python3", "python3");
    TempDir dir;
    HostProcess host(dir);
    ASSERT_TRUE(host.Start({"--dir", dir / "mail", "--log-format", "json"}));
    WriteFile(dir / "message", "Subject: json\r\n\r\nbody\r\n");
    const RunResult sent = RunToEnd(
        dir, {"python3", SmtpClientScript(), "send", std::to_string(host.port()), "a@client.test",
              dir / "message", "one@example.org", "two@example.org", "three@example.org"});
    ASSERT_EQ(sent.exitCode, 0) << sent.output;
    ASSERT_TRUE(host.WaitForStdout("\"Disconnected\""));
    EXPECT_EQ(host.Stop(SIGTERM), 0);

    // Python's json module reads every line as one object, and finds the
    // accepted message with its fields.
    WriteFile(dir / "check.py",
              "import json, sys\n"
              "lines = open(sys.argv[1], encoding='utf-8').read().splitlines()\n"
              "objects = [json.loads(line) for line in lines]\n"
              "events = [o for o in objects if 'event' in o]\n"
              "assert all(o['session'] == 's1' and o['client'] == '127.0.0.1' for o in events)\n"
              "assert all(int(o['port']) > 0 for o in events), events\n"
              "got = [o for o in events if o['event'] == 'MailReceived']\n"
              "assert len(got) == 1, got\n"
              "m = got[0]\n"
              "print(m['details'].split(' ')[0], m['size'], m['from'], m['recipients'])\n"
              "print(len([o for o in objects if 'note' in o]), 'notes')\n");
    const RunResult check = RunToEnd(dir, {"python3", dir / "check.py", dir / "host.out"});
    EXPECT_EQ(check.exitCode, 0) << check.output << host.Stdout();
    const size_t size =
        EnvelopeLines("a@client.test", {"one@example.org", "two@example.org", "three@example.org"})
            .size() +
        std::string("Subject: json\r\n\r\nbody\r\n").size();
    // The notes: listening, draining at the SIGTERM, stopped.
    EXPECT_EQ(check.output, "accepted " + std::to_string(size) + " <a@client.test> 3\n3 notes\n");
}

}  // namespace
}  // namespace ovt::host::test
