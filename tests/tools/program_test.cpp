// ovt-smtpd as a program: its arguments, its users file checks, starting,
// stopping and the connection limit.
#include <regex>

#include "host_harness.h"

namespace ovt::host::test {
namespace {

TEST(HostProgram, HelpListsEveryOption) {
    TempDir dir;
    const RunResult help = RunToEnd(dir, {ProgramPath(), "--help"});
    ASSERT_EQ(help.exitCode, 0) << help.output;
    for (const char* option : {"--listen ADDR",
                               "--hostname NAME",
                               "--greeting TEXT",
                               "--goodbye TEXT",
                               "--timeout SECONDS",
                               "--dir DIR",
                               "--maildir DIR",
                               "--mbox FILE",
                               "--mailbox-wait MS",
                               "--no-fsync",
                               "--no-envelope-lines",
                               "--accept-domain DOMAIN",
                               "--max-connections N",
                               "--max-per-address N",
                               "--max-size BYTES",
                               "--max-recipients N",
                               "--max-errors N",
                               "--smtputf8",
                               "--auth MECHANISMS",
                               "--require-auth",
                               "--users FILE",
                               "--max-auth-failures N",
                               "--auth-failure-delay MS",
                               "--vrfy ",
                               "--vrfy-user NAME",
                               "--log-format FORMAT",
                               "--quiet",
                               "--help",
                               "--version"}) {
        // The two leading spaces tie the match to an option's own entry, not to a mention inside a
        // sentence. The argument name, or the trailing space in "--vrfy ", keeps an option apart
        // from longer ones that begin alike, such as --vrfy-user.
        EXPECT_EQ(LinesWith(help.output, std::string("  ") + option).size(), 1u)
            << option << " is not listed once in:\n"
            << help.output;
    }
    // Every default is shown, the component's idle time-out among them
    // (looked for in the help with its wrapped lines joined).
    std::string joined;
    // Line breaks become spaces and runs of spaces shrink to one, so "default", a line break, an
    // indent and "120" join to "default 120". Without this, a default split by wrapping would not
    // be found.
    for (char c : help.output) {
        if (c == '\n' || (c == ' ' && !joined.empty() && joined.back() == ' ')) c = ' ';
        if (!(c == ' ' && !joined.empty() && joined.back() == ' ')) joined += c;
    }
    for (const char* shown : {"default 127.0.0.1:2525", "default 120", "default ./mail",
                              "default 5000", "default 3", "default 1000", "text (default)"}) {
        EXPECT_NE(joined.find(shown), std::string::npos) << shown << " in:\n" << help.output;
    }
}

// The README's table of options and --help list the same options.
TEST(HostProgram, ReadmeListsTheOptionsOfHelp) {
    TempDir dir;
    const RunResult help = RunToEnd(dir, {ProgramPath(), "--help"});
    ASSERT_EQ(help.exitCode, 0) << help.output;
    std::vector<std::string> fromHelp;
    for (const std::string& line : LinesWith(help.output, "  --")) {
        if (line.rfind("  --", 0) != 0) continue;  // a wrapped line that names an option
        // For "  --dir DIR" the next space is at index 7, so five characters from index 2 give
        // "--dir". With no later space, find returns npos and the huge length takes the rest of
        // the line.
        fromHelp.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    // The path is built from this source file's location, so the working directory does not
    // matter, but the source tree must still be where it was compiled.
    const std::string readme =
        ReadFile((std::filesystem::path(__FILE__).parent_path() / "../../README.md").string());
    const size_t section = readme.find("### The host program's options");
    ASSERT_NE(section, std::string::npos);
    // The table runs from the section's heading to the first blank line after its "| option"
    // header row. The length passed to substr is that end minus the start of the section.
    const std::string table =
        readme.substr(section, readme.find("\n\n", readme.find("| option", section)) - section);
    std::vector<std::string> fromReadme;
    for (size_t at = table.find("`--"); at != std::string::npos; at = table.find("`--", at + 1)) {
        // The search starts behind the opening backtick, so both "`--dir DIR`" and "`--quiet`" end
        // right after the name, the first at the space and the second at the closing backtick.
        const size_t end = table.find_first_of(" `", at + 1);
        fromReadme.push_back(table.substr(at + 1, end - at - 1));
    }
    std::sort(fromHelp.begin(), fromHelp.end());
    std::sort(fromReadme.begin(), fromReadme.end());
    // A README row may mention another option, so repeats are dropped; unique removes only
    // neighbours and therefore needs the sort before it. The list from the help keeps its repeats,
    // so an option listed there twice fails the comparison.
    fromReadme.erase(std::unique(fromReadme.begin(), fromReadme.end()), fromReadme.end());
    EXPECT_EQ(fromReadme, fromHelp);
}

TEST(HostProgram, RefusesBadArguments) {
    // Each row holds the arguments after the program's name and a fragment of the expected error.
    // Names under .invalid are reserved and never resolve, so the look-up case does not depend on
    // the network's real hosts. In "login," the empty name behind the comma is the one refused.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"stray"}, "unexpected argument"},
        {{"--listen", "127.0.0.1:"}, "port"},
        {{"--listen", "::1"}, "in brackets"},
        {{"--listen", "[127.0.0.1]:25"}, "not an IPv6 address"},
        {{"--listen", "[::1]:"}, "port"},
        {{"--max-size", "-1"}, "--max-size"},
        {{"--listen", "no such host.invalid:25"}, "--listen wants PORT"},
        {{"--listen", "host.invalid:25"}, "cannot look up"},
        {{"--listen", "127.0.0.1:0"}, "port"},
        {{"--listen", "127.0.0.1:65536"}, "port"},
        {{"--log-format", "xml"}, "not text or json"},
        {{"--max-auth-failures", "-1"}, "--max-auth-failures"},
        {{"--timeout", "0"}, "--timeout"},
        {{"--timeout"}, "--timeout needs SECONDS"},
        {{"--max-connections", "many"}, "--max-connections"},
        {{"--auth", "login,ntlm"}, "\"ntlm\" is not a mechanism"},
        {{"--auth", "login,"}, "is not a mechanism"},
        {{"--quiet=yes"}, "takes no value"},
        {{"--dir", "a", "--mbox", "b"}, "only one of"},
        {{"--require-auth"}, "needs --users"},
        {{"--auth", "plain"}, "needs --users"},
        {{"--vrfy-user", "alice"}, "needs --vrfy"},
        {{"--vrfy"}, "it would know nobody"},
        {{"--threads", "0"}, "--threads: N must be auto or a number"},
        {{"--threads", "257"}, "--threads: N must be auto or a number"},
        {{"--proxy-trusted", "10.0.0.0/8"}, "needs --proxy-protocol"},
        {{"--tls-min-version", "1.4"}, "--tls-min-version: \"1.4\" is not"},
        {{"--tls-groups", ""}, "--tls-groups: the list must not be empty"},
        {{"--tls-ciphers", "ECDHE-RSA-AES128-GCM-SHA256"}, "need --tls-cert and --tls-key"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::vector<std::string> argv = {ProgramPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult run = RunToEnd(dir, argv);
        // Exit code 2 marks a refused command line or users file; a start that fails on the
        // system's side gives 1, as FailedStartPrintsTheErrorAndExitsWithOne checks.
        EXPECT_EQ(run.exitCode, 2) << c.args[0] << ": " << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos)
            << "expected \"" << c.message << "\" in: " << run.output;
        // The refusal must come before any port is opened, so the line that announces the
        // listeners may not appear.
        EXPECT_EQ(run.output.find("listening on"), std::string::npos) << run.output;
    }
}

TEST(HostProgram, RefusesUsersFileItCannotTrust) {
    const struct {
        const char* content;
        mode_t mode;
        const char* message;
    } cases[] = {
        {"alice:{plain}wonderland\n", 0644, "has mode 0644"},
        {"alice:{plain}wonderland\n", 0660, "has mode 0660"},
        {"alice:{plain}wonderland\n", 0602, "has mode 0602"},
        {"alice:{plain}wonderland\n", 0604, "has mode 0604: others may use it"},
        {"alice:{plain}wonderland\n", 0620, "has mode 0620: its group may write it"},
        {nullptr, 0600, "cannot read the users file"},
        // A password written without {plain} is not a hash: refused, not silently unusable.
        {"carol:wonderland\n", 0600, "line 1: the secret is not a crypt(3) hash"},
        {"# comment\nno colon here\n", 0600, "line 2: expected name:secret"},
        {"alice:{plain}a\nalice:{plain}b\n", 0600, "listed twice"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string users = dir / "users";
        // A null content leaves the file absent, which is the case of a users file that cannot be
        // read.
        if (c.content != nullptr) WriteFile(users, c.content, c.mode);
        // Address, port and mail directory are all usable here, so the users file is the one thing
        // left to refuse.
        const RunResult run =
            RunToEnd(dir, {ProgramPath(), "--listen", "127.0.0.1:" + std::to_string(FreePort()),
                           "--dir", dir / "mail", "--users", users});
        EXPECT_EQ(run.exitCode, 2) << c.message << ": " << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos)
            << "expected \"" << c.message << "\" in: " << run.output;
    }
}

TEST(HostProgram, StopsCleanlyOnSignalAndCountsMessages) {
    OVT_REQUIRE_TOOL("python3", "python3");
    // The two rows cover both signals, the singular and plural of the final count, and logging
    // with and without --quiet.
    const struct {
        int signal;
        bool quiet;
        int messages;
    } cases[] = {{SIGTERM, false, 1}, {SIGINT, true, 2}};
    for (const auto& c : cases) {
        TempDir dir;
        HostProcess host(dir);
        std::vector<std::string> args = {"--dir", dir / "mail", "--users", WriteUsersFile(dir)};
        if (c.quiet) args.push_back("--quiet");
        ASSERT_TRUE(host.Start(args));
        // Printed at start, also when quiet: alice is the one {plain} user of two.
        EXPECT_EQ(LinesWith(host.Stdout(), "users: 2 from ").size(), 1u) << host.Stdout();
        EXPECT_EQ(LinesWith(host.Stdout(), "1 with a {plain} secret").size(), 1u);

        WriteFile(dir / "message", "Subject: count\r\n\r\nbody\r\n");
        for (int i = 0; i < c.messages; ++i) {
            // Each message comes from a client process and session of its own, so the count has to
            // add up across sessions.
            const RunResult sent =
                RunToEnd(dir, {"python3", SmtpClientScript(), "send", std::to_string(host.port()),
                               "a@client.test", dir / "message", "b@example.org"});
            ASSERT_EQ(sent.exitCode, 0) << sent.output;
        }
        // The output is read only after the program has ended; the "stopped:" line is written on
        // the way out and would be missed earlier.
        EXPECT_EQ(host.Stop(c.signal), 0) << host.Stderr();
        const std::string out = host.Stdout();
        // One message gives "1 message accepted", two give "2 messages accepted".
        const std::string count =
            std::to_string(c.messages) + (c.messages == 1 ? " message" : " messages") + " accepted";
        EXPECT_EQ(LinesWith(out, "stopped: " + count).size(), 1u) << out;
        // --quiet silences the lines for single events, yet the final count above must still be
        // printed.
        EXPECT_EQ(LinesWith(out, " MailReceived accepted ").size(),
                  c.quiet ? 0u : static_cast<size_t>(c.messages))
            << out;
        EXPECT_EQ(LinesWith(out, " Connecting ").empty(), c.quiet) << out;
        // With --dir each message is one file, so the number of files must agree with the printed
        // count.
        EXPECT_EQ(ListDir(dir / "mail").size(), static_cast<size_t>(c.messages));
    }
}

TEST(HostProgram, ListensOnEveryAddressGiven) {
    TempDir dir;
    HostProcess host(dir);
    const int bare = FreePort();
    // FreePort does not reserve what it returns, so two calls may give the same number; the loop
    // draws again until the ports differ.
    int named = FreePort();
    while (named == bare) named = FreePort();
    // The harness's own HOST:PORT, a bare port and a name: three servers on one loop.
    ASSERT_TRUE(host.Start({"--dir", dir / "mail", "--listen", std::to_string(bare), "--listen",
                            "localhost:" + std::to_string(named), "--hostname", "mx.example.test",
                            "--goodbye", "see you"}));
    // The addresses must appear in the order given, with the harness's own first and localhost
    // resolved to 127.0.0.1. The ", dir " right behind the last one proves that no further address
    // is listed.
    EXPECT_EQ(LinesWith(host.Stdout(), "listening on 127.0.0.1:" + std::to_string(host.port()) +
                                           " 127.0.0.1:" + std::to_string(bare) +
                                           " 127.0.0.1:" + std::to_string(named) + ", dir ")
                  .size(),
              1u)
        << host.Stdout();
    for (const int port : {host.port(), bare, named}) {
        SCOPED_TRACE(port);
        RawClient client(port);
        EXPECT_NE(client.ReadUntil("220 ").find("220 "), std::string::npos);
        // Both commands go out in one write, and the wait for 221 then collects the two replies
        // together.
        client.Send("HELO client.test\r\nQUIT\r\n");
        const std::string reply = client.ReadUntil("221 ");
        EXPECT_NE(reply.find("250 mx.example.test Hello client.test"), std::string::npos) << reply;
        EXPECT_NE(reply.find("221 see you closing connection"), std::string::npos) << reply;
    }
    // The sessions of all the servers get ids of one series.
    ASSERT_TRUE(host.WaitForStdout(" s3 127.0.0.1 Disconnected"));
}

TEST(HostProgram, FailedStartPrintsTheErrorAndExitsWithOne) {
    // A listener of the test holds the port.
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port lets the kernel choose a free one at bind; getsockname below reads back
    // which one it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);

    TempDir dir;
    const std::string where = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    const RunResult run = RunToEnd(dir, {ProgramPath(), "--listen", where, "--dir", dir / "mail"});
    // The port must stay held until the program has run to its end, otherwise its bind could
    // succeed.
    close(holder);
    // The arguments are valid and only the system refuses, so the code is 1 and not the 2 of a
    // usage error.
    EXPECT_EQ(run.exitCode, 1) << run.output;
    // The address once, and the system's reason.
    EXPECT_EQ(run.output, "ovt-smtpd: cannot listen on " + where + ": Address already in use\n");
}

// The greeting and the goodbye start with the server's name (RFC 5321
// 4.2, 4.3.2); what --greeting and --goodbye give stands between the code
// and the component's " ready." and " closing connection".
TEST(HostProgram, GreetingAndGoodbyeNameTheServer) {
    // gethostname need not terminate a name it cuts short. The buffer starts as zeros and the call
    // is told one byte less, so the last byte stays a terminator.
    char system[256] = {};
    ASSERT_EQ(gethostname(system, sizeof system - 1), 0);
    // With no options the machine's name is used, and --hostname replaces it in both lines.
    // --greeting and --goodbye replace everything between the code and the fixed ending, name
    // included: "bye" gives "221 bye closing connection".
    const struct {
        std::vector<std::string> args;
        std::string greeting;
        std::string goodbye;
    } cases[] = {
        {{},
         "220 " + std::string(system) + " ESMTP ready.\r\n",
         "221 " + std::string(system) + " closing connection\r\n"},
        {{"--hostname", "mx.example.test"},
         "220 mx.example.test ESMTP ready.\r\n",
         "221 mx.example.test closing connection\r\n"},
        {{"--hostname", "mx.example.test", "--greeting", "mx.example.test ESMTP ovt", "--goodbye",
          "bye"},
         "220 mx.example.test ESMTP ovt ready.\r\n",
         "221 bye closing connection\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.greeting);
        TempDir dir;
        HostProcess host(dir);
        std::vector<std::string> args = {"--dir", dir / "mail"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(host.Start(args));
        RawClient client(host.port());
        EXPECT_EQ(client.ReadUntil("\r\n"), c.greeting);
        client.Send("QUIT\r\n");
        // ReadUntil returns all that has arrived since the connection opened, so the greeting is
        // expected again in front of the goodbye. The exact comparison also shows that nothing
        // else was sent.
        EXPECT_EQ(client.ReadUntil("connection\r\n"), c.greeting + c.goodbye);
    }
}

TEST(HostProgram, ShortHelpAndVersion) {
    TempDir dir;
    const RunResult help = RunToEnd(dir, {ProgramPath(), "--help"});
    const RunResult shortHelp = RunToEnd(dir, {ProgramPath(), "-h"});
    EXPECT_EQ(shortHelp.exitCode, 0);
    EXPECT_EQ(shortHelp.output, help.output);
    const RunResult version = RunToEnd(dir, {ProgramPath(), "--version"});
    EXPECT_EQ(version.exitCode, 0);
    // regex_match has to cover the whole output, so exactly these two lines are allowed: a program
    // version of three numbers and a component version of four, one number plus three dotted ones.
    const std::regex shape(
        "ovt-smtpd [0-9]+\\.[0-9]+\\.[0-9]+\ncomponent ovtSmtpSrv [0-9]+(\\.[0-9]+){3}\n");
    EXPECT_TRUE(std::regex_match(version.output, shape)) << version.output;
    // Any other single-dash word is still refused.
    const RunResult other = RunToEnd(dir, {ProgramPath(), "-x"});
    EXPECT_EQ(other.exitCode, 2) << other.output;
}

TEST(HostProgram, MaxConnectionsRefusesClientsBeyondTheLimit) {
    OVT_REQUIRE_TOOL("python3", "python3");
    TempDir dir;
    HostProcess host(dir);
    ASSERT_TRUE(host.Start({"--dir", dir / "mail", "--max-connections", "1"}));
    // The script runs as a separate process and prints how its connection went, either "refused
    // 421 ..." or "connected 250 ...".
    const auto tryClient = [&] {
        return RunToEnd(dir,
                        {"python3", SmtpClientScript(), "connect", std::to_string(host.port())});
    };
    {
        // This client holds the only slot for as long as the enclosing block lasts; leaving the
        // block destroys it and so ends its connection.
        RawClient first(host.port());
        // The greeting shows that the server has taken this client in. Without the wait, the
        // second client could get there first and take the slot.
        ASSERT_NE(first.ReadUntil("220 ").find("220 "), std::string::npos);
        const RunResult second = tryClient();
        EXPECT_NE(second.output.find("refused 421 "), std::string::npos) << second.output;
        EXPECT_NE(second.output.find("Too many connections, try again later"), std::string::npos)
            << second.output;
        // Turned away before Connecting: the program saw one client only.
        EXPECT_EQ(LinesWith(host.Stdout(), " Connecting allow").size(), 1u) << host.Stdout();
        EXPECT_EQ(LinesWith(host.Stdout(), " Connecting deny").size(), 0u) << host.Stdout();
    }
    // The server notices the closed connection a little later; trying again before this line
    // appears could still meet the limit.
    ASSERT_TRUE(host.WaitForStdout(" Disconnected"));
    const RunResult again = tryClient();
    EXPECT_NE(again.output.find("connected 250"), std::string::npos) << again.output;
}

// --listen [::1]:PORT serves IPv6 clients, with their address in the log.
TEST(HostProgram, ListensOnAnIPv6Address) {
    // Binding a socket to ::1 with port 0 is enough to find out whether the address exists. The
    // socket is closed at once, and where the bind fails the test is skipped, not failed.
    const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 loopback{};
    loopback.sin6_family = AF_INET6;
    loopback.sin6_addr = in6addr_loopback;
    const bool haveIPv6 =
        probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
    if (probe >= 0) close(probe);
    if (!haveIPv6) GTEST_SKIP() << "this machine has no IPv6 loopback address ::1";
    TempDir dir;
    HostProcess host(dir);
    const int port = FreePort();
    ASSERT_TRUE(host.Start({"--dir", dir / "mail", "--listen", "[::1]:" + std::to_string(port)}));
    EXPECT_NE(host.Stdout().find(" [::1]:" + std::to_string(port)), std::string::npos)
        << host.Stdout();
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The address structure of the probe is used again; its port was still 0 and now gets the
    // server's.
    loopback.sin6_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
    // With a limit of five seconds a silent server makes recv fail instead of hanging the test.
    timeval wait{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // One byte is kept back as terminator. If recv fails, the zeroed buffer reads as an empty
    // string and the comparison with "220 " fails too.
    char greeting[512] = {};
    const ssize_t n = recv(fd, greeting, sizeof greeting - 1, 0);
    EXPECT_GT(n, 0);
    EXPECT_EQ(std::string(greeting).substr(0, 4), "220 ");
    // MSG_NOSIGNAL turns a write to a closed connection into an error; a SIGPIPE would end the
    // whole test program.
    send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
    close(fd);
    // The brackets belong to the listening address with its port; the client's address is logged
    // bare.
    EXPECT_TRUE(host.WaitForStdout(" ::1 Connecting allow")) << host.Stdout();
}

}  // namespace
}  // namespace ovt::host::test
