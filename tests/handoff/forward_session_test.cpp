// --forward in step with a real Dovecot LMTP server: the downstream's
// verdicts reach the client, what it took is in its mailboxes byte for byte,
// and a downstream that is not there or never answers gives 451 in time.
#include "handoff/forward_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "support/dovecot_lmtp.h"

namespace ovt::host {
namespace {

// Runs ForwardSession against a Dovecot LMTP server started anew for each fixture test, and checks
// both the verdicts and the mail that was delivered. Wait turns the callbacks of Mail, Rcpt and
// Data into blocking calls, so a test reads as an SMTP dialogue: a step begins once the one before
// has its verdict. The fixture owns the directory, the server and the message file, and Settings
// turns a URL into the settings of a session. The URL parser is tested by itself, without a
// server.
HandoffVerdict Wait(const std::function<void(HandoffDone)>& start) {
    // Held by shared_ptr because a lambda that owned the promise itself could not be copied, and
    // std::function takes only callables that can. It also keeps the promise alive as long as a
    // copy of the callback exists.
    auto answer = std::make_shared<std::promise<HandoffVerdict>>();
    auto future = answer->get_future();
    // The callback has to come exactly once: set_value throws std::future_error when the promise
    // already has its value.
    start([answer](HandoffVerdict v) { answer->set_value(std::move(v)); });
    // Sets no limit of its own. With a silent downstream, the timeouts in Settings are what ends
    // this wait.
    return future.get();
}

class ForwardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use dovecot_
        // without checking it again.
        ASSERT_EQ(access(test::kDovecot, X_OK), 0)
            << "Dovecot is not installed: scripts/test.sh installs dovecot-lmtpd";
        // An array and not a pointer to a literal, since mkdtemp writes the generated name over
        // the six X.
        char pattern[] = "/tmp/ovt-forward-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The mail is delivered by an unprivileged user, who must reach it.
        chmod(dir_.c_str(), 0755);
        std::filesystem::create_directories(dir_ + "/dovecot");
        dovecot_ = std::make_unique<test::DovecotLmtp>(dir_ + "/dovecot");
        std::string error;
        ASSERT_TRUE(dovecot_->Start({"alice", "bob"}, &error)) << error;
        message_.path = dir_ + "/message";
        // The lines that start with a dot must arrive as they are.
        std::ofstream(message_.path, std::ios::binary)
            << "Return-Path: <x>\r\nReceived: from c\r\nSubject: s\r\n\r\n.one "
               "dot\r\n..two\r\n.\r\nend";
        // "Return-Path: <x>" is 16 characters and its CR LF two more, so offset 18 is the R of
        // "Received". That is why kDelivered begins there. The file ends in "end" without a line
        // end, while the delivered copy has one.
        message_.offset = 18;
    }
    void TearDown() override {
        // The server object goes before its directory, so that nothing it runs there loses its
        // files while in use.
        dovecot_.reset();
        std::filesystem::remove_all(dir_);
    }

    // frontLmtp names the protocol of the client in front, whatever the URL says of the
    // downstream. With false a transaction takes one recipient and Data gives a single reply; with
    // true Data gives a reply for each accepted recipient. A URL that does not parse marks the
    // test as failed but still returns, because ASSERT cannot be used in a function with a return
    // value.
    ForwardSettings Settings(const std::string& url, bool frontLmtp) {
        ForwardSettings s;
        std::string error;
        EXPECT_TRUE(ParseDownstreamUrl(url, &s.downstream.address, &error)) << error;
        s.downstream.heloName = "front.test";
        s.downstream.connectTimeout = std::chrono::milliseconds(1000);
        s.downstream.replyTimeout = std::chrono::milliseconds(3000);
        s.frontLmtp = frontLmtp;
        return s;
    }

    std::string dir_;
    std::unique_ptr<test::DovecotLmtp> dovecot_;
    HandoffMessage message_;
    // Handed to the sessions a test makes, so it can outlive them: the last fixture test calls
    // WaitAll after its sessions are gone.
    std::shared_ptr<ForwardThreads> threads_ = std::make_shared<ForwardThreads>();
};

// Dovecot keeps its Maildir files with LF line ends.
constexpr const char* kDelivered = "Received: from c\nSubject: s\n\n.one dot\n..two\n.\nend\n";

// Goes through two transactions for each of two URLs, TCP and Unix socket, on the same server.
// Each round delivers one message to alice and one to bob, which makes the two apiece counted at
// the end.
TEST_F(ForwardTest, SmtpClientInFrontGetsTheVerdictsOneRecipientAtATime) {
    for (const std::string& url :
         std::vector<std::string>{"lmtp://127.0.0.1:" + std::to_string(dovecot_->port()),
                                  "lmtp:unix:" + dovecot_->socketPath()}) {
        SCOPED_TRACE(url);
        ForwardSession session(Settings(url, false), threads_);
        EXPECT_EQ(
            Wait([&](HandoffDone d) { session.Mail("from@example.org", std::move(d)); }).code(),
            250);
        // A refused recipient does not use up the transaction's single place: alice is still
        // accepted after this 550, and it is her acceptance that earns bob the 452.
        EXPECT_EQ(
            Wait([&](HandoffDone d) { session.Rcpt("nobody@example.org", std::move(d)); }).code(),
            550);
        EXPECT_EQ(
            Wait([&](HandoffDone d) { session.Rcpt("alice@example.org", std::move(d)); }).code(),
            250);
        // One recipient a transaction: the second waits for the next one.
        EXPECT_EQ(
            Wait([&](HandoffDone d) { session.Rcpt("bob@example.org", std::move(d)); }).code(),
            452);
        const HandoffVerdict end =
            Wait([&](HandoffDone d) { session.Data(message_, std::move(d)); });
        EXPECT_EQ(end.code(), 250) << end.reply;
        // For an SMTP client the whole verdict is in reply; the list for LMTP clients stays empty.
        EXPECT_TRUE(end.perRecipient.empty());
        // The same session goes on with the next transaction.
        EXPECT_EQ(
            Wait([&](HandoffDone d) { session.Mail("from@example.org", std::move(d)); }).code(),
            250);
        // The recipient put off with 452 is taken now, which shows that the limit starts afresh
        // with the new Mail.
        EXPECT_EQ(
            Wait([&](HandoffDone d) { session.Rcpt("bob@example.org", std::move(d)); }).code(),
            250);
        EXPECT_EQ(Wait([&](HandoffDone d) { session.Data(message_, std::move(d)); }).code(), 250);
    }
    ASSERT_EQ(dovecot_->Messages("alice").size(), 2u) << dovecot_->log();
    ASSERT_EQ(dovecot_->Messages("bob").size(), 2u);
    for (const std::string& m : dovecot_->Messages("alice")) {
        // Searched for and not compared whole, since delivery puts header lines of its own in
        // front. The lines ".one dot", "..two" and "." show that dots doubled for the transfer
        // were undone exactly once.
        EXPECT_NE(m.find(kDelivered), std::string::npos) << m;
    }
}

TEST_F(ForwardTest, LmtpClientInFrontGetsOneReplyPerRecipient) {
    ForwardSession session(Settings("lmtp://127.0.0.1:" + std::to_string(dovecot_->port()), true),
                           threads_);
    EXPECT_EQ(Wait([&](HandoffDone d) { session.Mail("from@example.org", std::move(d)); }).code(),
              250);
    EXPECT_EQ(Wait([&](HandoffDone d) { session.Rcpt("alice@example.org", std::move(d)); }).code(),
              250);
    EXPECT_EQ(Wait([&](HandoffDone d) { session.Rcpt("carol@example.org", std::move(d)); }).code(),
              550);
    EXPECT_EQ(Wait([&](HandoffDone d) { session.Rcpt("bob@example.org", std::move(d)); }).code(),
              250);
    const HandoffVerdict end = Wait([&](HandoffDone d) { session.Data(message_, std::move(d)); });
    // carol was refused at Rcpt and so has no entry: of three recipients two remain, in the order
    // they were accepted, and index 1 is bob. The size is asserted because the lines below index
    // the vector.
    ASSERT_EQ(end.perRecipient.size(), 2u) << end.reply;
    EXPECT_EQ(end.perRecipient[0].substr(0, 3), "250");
    EXPECT_NE(end.perRecipient[0].find("alice"), std::string::npos) << end.perRecipient[0];
    EXPECT_NE(end.perRecipient[1].find("bob"), std::string::npos) << end.perRecipient[1];
    EXPECT_EQ(dovecot_->Messages("alice").size(), 1u);
    EXPECT_EQ(dovecot_->Messages("bob").size(), 1u);
}

TEST_F(ForwardTest, DownstreamThatIsNotThereOrSilentGives451InTime) {
    // Nobody listens: the port of a stopped server.
    const int port = dovecot_->port();
    dovecot_->Stop();
    {
        ForwardSession session(Settings("lmtp://127.0.0.1:" + std::to_string(port), false),
                               threads_);
        const HandoffVerdict v =
            Wait([&](HandoffDone d) { session.Mail("from@example.org", std::move(d)); });
        EXPECT_EQ(v.code(), 451) << v.reply;
        // A failed Mail does not leave the session without answers: the next command gets its 451
        // too.
        EXPECT_EQ(
            Wait([&](HandoffDone d) { session.Rcpt("alice@example.org", std::move(d)); }).code(),
            451);
    }
    // A server that takes the connection and never says a word.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    // The port in the zeroed address is 0, so the kernel picks a free one; getsockname reads it
    // back below for the URL.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // listen is enough for the client's connect to succeed, as the kernel completes the handshake
    // from the backlog. With no accept and no greeting, the session is left waiting for the first
    // reply.
    ASSERT_EQ(listen(fd, 4), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    {
        ForwardSession session(
            Settings("smtp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), false), threads_);
        const auto start = std::chrono::steady_clock::now();
        const HandoffVerdict v =
            Wait([&](HandoffDone d) { session.Mail("from@example.org", std::move(d)); });
        EXPECT_EQ(v.code(), 451) << v.reply;
        // The bound lies between the 1000 ms connect timeout and the 3000 ms reply timeout, so
        // waiting out the reply timeout for the greeting would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    }
    // Closed only after the session is gone. Closing it earlier would end the connection and the
    // silence would no longer be what is tested.
    close(fd);
    threads_->WaitAll();
}

TEST(ForwardUrl, ParsesWhatItTakesAndRefusesTheRest) {
    DownstreamAddress a;
    std::string error;
    ASSERT_TRUE(ParseDownstreamUrl("lmtp://127.0.0.1:24", &a, &error));
    EXPECT_EQ(a.protocol, DownstreamProtocol::Lmtp);
    EXPECT_EQ(a.host, "127.0.0.1");
    EXPECT_EQ(a.port, 24);
    ASSERT_TRUE(ParseDownstreamUrl("smtp://[::1]:2525", &a, &error));
    EXPECT_EQ(a.protocol, DownstreamProtocol::Smtp);
    // The brackets only keep the colons of the address apart from the one before the port, and are
    // not part of the host.
    EXPECT_EQ(a.host, "::1");
    ASSERT_TRUE(ParseDownstreamUrl("lmtp:unix:/run/dovecot/lmtp", &a, &error));
    EXPECT_EQ(a.unixPath, "/run/dovecot/lmtp");
    // Each string breaks one rule: an unknown scheme, no port, port 0, a port above 65535, a
    // socket path that is not absolute, an empty host, and no colon after the closing bracket.
    for (const char* bad : {"http://x:1", "smtp://host", "smtp://host:0", "smtp://host:70000",
                            "lmtp:unix:relative", "smtp://:25", "smtp://[::1]25"}) {
        EXPECT_FALSE(ParseDownstreamUrl(bad, &a, &error)) << bad;
    }
}

}  // namespace
}  // namespace ovt::host
