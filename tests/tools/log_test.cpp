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
        "d\x1b[31me\x7f\xff\\ caf\xc3\xa9 \xe2\x80\xa8\xe2\x80\xa9\r\n");
    client.Send("NOOP " + std::string(20000, 'x') + "\r\n");
    client.Send("QUIT\r\n");
    ASSERT_NE(client.ReadUntil("221 ").find("221 "), std::string::npos);
    ASSERT_TRUE(host.WaitForStdout(" Disconnected"));
    const std::string out = host.Stdout();

    const auto commands = LinesWith(out, " Command NOOP ");
    ASSERT_EQ(commands.size(), 2u) << out;
    // The byte that is not UTF-8 reached the program as U+FFFD: shown as such.
    EXPECT_NE(
        commands[0].find("NOOP a\\u0085b\\u202ec\\u2068d\\x1b[31me\\x7f\\ufffd\\x5c caf\xc3\xa9 "
                         "\\u2028\\u2029"),
        std::string::npos)
        << commands[0];
    EXPECT_LT(commands[1].size(), 400u);
    EXPECT_NE(commands[1].find("...(19805 more bytes)"), std::string::npos) << commands[1];
    // No byte of the output is a control character or one of those marks.
    for (const std::string& hidden :
         {std::string("\xc2\x85"), std::string("\xe2\x80\xae"), std::string("\xe2\x81\xa8"),
          std::string("\xe2\x80\xa8"), std::string("\xe2\x80\xa9"), std::string("\xef\xbf\xbd"),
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

// One session in JSON, read by Python's json module: numbers are numbers,
// Authenticate's parts are fields of their own, the message's size and its
// file's are both given, U+2028 and U+2029 are escaped, and a message the
// component refused for a NUL byte is logged with the 554 the client got.
TEST(HostLog, JsonLinesCarryTypedFields) {
    OVT_REQUIRE_TOOL("python3", "python3");
    TempDir dir;
    HostProcess host(dir);
    const std::string mail = dir / "mail";
    ASSERT_TRUE(host.Start({"--dir", mail, "--log-format", "json", "--users", WriteUsersFile(dir),
                            "--auth-failure-delay", "0"}));
    RawClient client(host.port());
    ASSERT_NE(client.ReadUntil("220 ").find("220 "), std::string::npos);
    const std::string body = "Subject: json\r\n\r\nbody\r\n";
    // AUTH PLAIN of alice with a wrong password, then the right one.
    client.Send("EHLO client.test\r\nAUTH PLAIN AGFsaWNlAHdyb25n\r\n");
    ASSERT_NE(client.ReadUntil("535 ").find("535 "), std::string::npos);
    client.Send(
        "AUTH PLAIN AGFsaWNlAHdvbmRlcmxhbmQ=\r\nNOOP \xe2\x80\xa8 \xe2\x80\xa9\r\n"
        "MAIL FROM:<a@client.test>\r\nRCPT TO:<one@example.org>\r\n"
        "RCPT TO:<two@example.org>\r\nRCPT TO:<three@example.org>\r\nDATA\r\n");
    ASSERT_NE(client.ReadUntil("354 ").find("354 "), std::string::npos);
    client.Send(body + ".\r\nMAIL FROM:<a@client.test>\r\nRCPT TO:<one@example.org>\r\nDATA\r\n");
    ASSERT_NE(client.ReadUntil("250 message accepted").find("250 message accepted"),
              std::string::npos);
    client.Send(std::string("nul \0 byte\r\n.\r\nQUIT\r\n", 21));
    ASSERT_NE(client.ReadUntil("221 ").find("554 Transaction failed"), std::string::npos);
    ASSERT_TRUE(host.WaitForStdout("\"Disconnected\""));
    const std::vector<std::string> stored = ListDir(mail);
    ASSERT_EQ(stored.size(), 1u);
    const size_t fileSize = std::filesystem::file_size(mail + "/" + stored[0]);

    WriteFile(dir / "check.py",
              "import json, sys\n"
              "raw = open(sys.argv[1], 'rb').read()\n"
              "assert b'\\xe2\\x80\\xa8' not in raw and b'\\xe2\\x80\\xa9' not in raw\n"
              "events = [json.loads(l) for l in raw.decode().splitlines()]\n"
              "events = [o for o in events if 'event' in o]\n"
              "assert all(type(o['port']) is int and o['port'] > 0 for o in events)\n"
              "for o in events:\n"
              "    if o['event'] == 'Authenticate':\n"
              "        print(o['user'], o['mechanism'], o['verdict'], repr(o['reason']))\n"
              "    if o['event'] == 'MailReceived':\n"
              "        print(o['details'], o.get('size'), o.get('stored_size'),\n"
              "              o.get('recipients'), o.get('reply'))\n"
              "    if o['event'] == 'Command' and o['details'].startswith('NOOP'):\n"
              "        print(o['details'])\n");
    const RunResult check = RunToEnd(dir, {"python3", dir / "check.py", dir / "host.out"});
    EXPECT_EQ(check.exitCode, 0) << check.output << host.Stdout();
    EXPECT_EQ(check.output,
              "alice PLAIN deny 'wrong secret'\n"
              "alice PLAIN allow ''\n"
              "NOOP \\u2028 \\u2029\n"
              "accepted " +
                  std::to_string(body.size()) + " " + std::to_string(fileSize) +
                  " 3 None\n"
                  "refused by the server: 554 (a line too long or a NUL byte in the data) None "
                  "None None 554\n");
}

// A balancer's health check (a PROXY version 2 LOCAL header) is served but
// not logged; the client behind the balancer is.
TEST(HostLog, HealthChecksOfABalancerAreNotLogged) {
    TempDir dir;
    HostProcess host(dir);
    ASSERT_TRUE(host.Start({"--dir", dir / "mail", "--proxy-protocol"}));
    const std::string local("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16);
    {
        RawClient check(host.port());
        check.Send(local + "NOOP\r\nQUIT\r\n");
        EXPECT_NE(check.ReadUntil("221 ").find("250 OK"), std::string::npos);
    }
    RawClient client(host.port());
    client.Send("PROXY TCP4 192.0.2.7 127.0.0.1 40000 25\r\nQUIT\r\n");
    EXPECT_NE(client.ReadUntil("221 ").find("221 "), std::string::npos);
    ASSERT_TRUE(host.WaitForStdout(" 192.0.2.7 Disconnected"));
    const std::string out = host.Stdout();
    EXPECT_TRUE(LinesWith(out, " s1 ").empty()) << out;
    EXPECT_EQ(LinesWith(out, " s2 192.0.2.7 Connecting allow").size(), 1u) << out;
}

}  // namespace
}  // namespace ovt::host::test
