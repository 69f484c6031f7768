// One server per thread, each on its own message loop, all on one port with
// ReusePort: the kernel spreads the clients, and every message a client had
// acknowledged is stored once, under a name no other thread used.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "errors/control_errors.h"
#include "support/smtp_test_support.h"

namespace ovt::test {
namespace {

// Runs several SMTP servers on one loopback port and checks what they store. One test starts pairs
// of servers with different mixes of the reuse flag and looks at whether the second may listen.
// The other gives each server its own thread, which creates, starts, pumps and stops it, while
// client threads talk SMTP over blocking sockets and keep the subjects that were answered with
// 250. The sinks record into one map and one set under a shared mutex; the main thread reads both
// only after it has joined the servers, so it needs no lock.
constexpr int kServerThreads = 4;
constexpr int kClientThreads = 6;
constexpr int kConnectionsPerClient = 20;
// 6 clients times 20 connections times 3 messages makes 360 messages. The kernel picks a server
// per connection, not per message, so it is the 120 connections that make it next to impossible
// for one of four servers to get none.
constexpr int kMessagesPerConnection = 3;

ComPtr<IovtSmtpServer2> SharedPortServer(LONG port, bool reusePort) {
    ComPtr<IovtSmtpServer2> server;
    if (MakeServer().As(&server) != S_OK) return {};
    server->put_BindIP(Bstr(u"127.0.0.1").get());
    server->put_Port(port);
    server->put_ReusePort(reusePort ? VARIANT_TRUE : VARIANT_FALSE);
    return server;
}

TEST(ReusePort, ASecondServerOnThePortNeedsBothToAskForIt) {
    struct Case {
        const char* what;
        bool first, second;
        HRESULT secondStart;
    };
    const Case cases[] = {
        {"neither", false, false, errors::ControlError(10048)},
        {"only the second", false, true, errors::ControlError(10048)},
        {"only the first", true, false, errors::ControlError(10048)},
        {"both", true, true, S_OK},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const LONG port = FreePort();
        ComPtr<IovtSmtpServer2> first = SharedPortServer(port, k.first);
        ComPtr<IovtSmtpServer2> second = SharedPortServer(port, k.second);
        ASSERT_TRUE(first && second);
        ASSERT_EQ(first->Start(), S_OK);
        EXPECT_EQ(second->Start(), k.secondStart);
        // Both serve when both listen; the first serves alone otherwise.
        for (int i = 0; i < 4; ++i) {
            Client c(port);
            EXPECT_EQ(c.ReadReply().substr(0, 4), "220 ");
        }
    }
}

// Stores what its server receives: the message's text by the name of its file.
struct StoringSink final : ServerEventSink {
    // Set before the sink is attached. It guards `seen` and `names`, which the sinks of all server
    // threads share; `received` belongs to one sink and is read back on that sink's own thread.
    std::mutex* lock = nullptr;
    std::map<std::string, int>* seen = nullptr;  // message text -> times stored
    std::set<std::string>* names = nullptr;      // every file name handed out
    int received = 0;
    void OnMailReceived(ISmtpUser* user, SmtpActions&) override {
        ComPtr<ISmtpMessage> message;
        user->get_Message(message.put());
        const std::string file = Text(message.get(), &ISmtpMessage::get_Filename);
        // The file is read before the lock is taken, so the servers do not wait for each other's
        // disk access.
        const std::string text = ReadFile(file);
        // Reduces the stored text to its subject line without the line end, for example "Subject:
        // client 2 connection 5 message 1". That is exactly the string RunClient keeps, so the two
        // can be compared whatever else the file holds before or after it.
        const size_t subject = text.find("Subject: ");
        const std::string key = subject == std::string::npos
                                    ? text
                                    : text.substr(subject, text.find('\r', subject) - subject);
        std::lock_guard<std::mutex> hold(*lock);
        ++(*seen)[key];
        names->insert(file);
        ++received;
    }
};

int Connect(LONG port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A server that stays silent for ten seconds makes recv fail, so Reply returns 0 and the test
    // fails instead of hanging.
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The code of one whole reply, or 0 when none came.
int Reply(int fd) {
    std::string in;
    char buffer[512];
    for (;;) {
        const size_t end = in.find("\r\n");
        if (end != std::string::npos) {
            // A space after the code marks the last line of a reply, a hyphen one that continues.
            // For "250-hello" then "250 OK", the first line is erased and the second gives 250.
            if (end >= 4 && in[3] == ' ') return std::stoi(in.substr(0, 3));
            in.erase(0, end + 2);
            continue;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return 0;
        in.append(buffer, static_cast<size_t>(n));
    }
}

int Say(int fd, const std::string& text) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could end the test process.
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
        return 0;
    }
    return Reply(fd);
}

// Sends its share of the messages; the texts of those acknowledged with 250.
std::vector<std::string> RunClient(LONG port, int client) {
    std::vector<std::string> acknowledged;
    for (int c = 0; c < kConnectionsPerClient; ++c) {
        const int fd = Connect(port);
        if (fd < 0) continue;
        if (Reply(fd) == 220 && Say(fd, "HELO threads.test\r\n") == 250) {
            for (int m = 0; m < kMessagesPerConnection; ++m) {
                const std::string text = "Subject: client " + std::to_string(client) +
                                         " connection " + std::to_string(c) + " message " +
                                         std::to_string(m);
                // The first unexpected answer skips the remaining commands and ends this
                // connection's messages. Nothing is recorded for them, so the shortfall shows in
                // the total the test compares.
                if (Say(fd, "MAIL FROM:<a@threads.test>\r\n") != 250 ||
                    Say(fd, "RCPT TO:<b@threads.test>\r\n") != 250 || Say(fd, "DATA\r\n") != 354) {
                    break;
                }
                if (Say(fd, text + "\r\n\r\nbody\r\n.\r\n") == 250) acknowledged.push_back(text);
            }
            Say(fd, "QUIT\r\n");
        }
        ::close(fd);
    }
    return acknowledged;
}

TEST(ServerPerThread, FourServersOnOnePortStoreEveryMessageOnce) {
    const LONG port = FreePort();
    std::mutex lock;
    std::map<std::string, int> seen;
    std::set<std::string> names;
    std::atomic<int> started{0};
    std::atomic<bool> stop{false};
    // Each thread writes only its own slot of these two arrays, and they are read after the join,
    // so they need no lock.
    int perServer[kServerThreads] = {};
    HRESULT startResult[kServerThreads] = {};

    std::vector<std::thread> servers;
    for (int t = 0; t < kServerThreads; ++t) {
        servers.emplace_back([&, t] {
            // Everything of this server lives and runs on this thread.
            ComPtr<IovtSmtpServer2> server = SharedPortServer(port, true);
            StoringSink sink;
            sink.lock = &lock;
            sink.seen = &seen;
            sink.names = &names;
            startResult[t] = server ? server->Start() : E_FAIL;
            // The sink is attached before this server counts as started, and clients begin only
            // after all have counted, so no message can arrive ahead of its sink.
            if (SUCCEEDED(startResult[t])) sink.Attach(server.get());
            // Counted even when the start failed, or the main thread would wait for this server
            // forever.
            ++started;
            while (!stop) PumpMessages(20);
            if (server) server->Stop();
            perServer[t] = sink.received;
        });
    }
    while (started < kServerThreads) std::this_thread::yield();

    std::vector<std::vector<std::string>> acknowledged(kClientThreads);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClientThreads; ++c) {
        clients.emplace_back([&, c] { acknowledged[c] = RunClient(port, c); });
    }
    for (std::thread& t : clients) t.join();
    // Set only after the clients are joined: a server that stopped pumping earlier would leave a
    // client without its reply.
    stop = true;
    for (std::thread& t : servers) t.join();

    for (int t = 0; t < kServerThreads; ++t) {
        EXPECT_EQ(startResult[t], S_OK) << "server " << t;
        EXPECT_GT(perServer[t], 0) << "server " << t << " was given no client";
    }
    size_t total = 0;
    for (const auto& list : acknowledged) {
        total += list.size();
        // A text that was never stored gets a zero entry from operator[], so a loss shows here as
        // 0 against 1, and the size check below is left to catch extra messages.
        for (const std::string& text : list) EXPECT_EQ(seen[text], 1) << text;
    }
    EXPECT_EQ(total, size_t{kClientThreads * kConnectionsPerClient * kMessagesPerConnection});
    EXPECT_EQ(seen.size(), total) << "a message was stored that no client had sent";
    // The set drops repeated names, so one file name handed out twice leaves it smaller than the
    // total of 360.
    EXPECT_EQ(names.size(), total) << "two messages shared a file name";
}

}  // namespace
}  // namespace ovt::test
