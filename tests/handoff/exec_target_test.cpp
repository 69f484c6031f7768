// --exec: real commands, their exit statuses and what the client is told;
// the message on standard input with LF line ends; the envelope in the
// environment; the time-out ends the command's whole process group.
#include "handoff/exec_target.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

namespace ovt::host {
namespace {

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class ExecTargetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/ovt-exec-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        message_.path = dir_ + "/message";
        std::ofstream(message_.path, std::ios::binary)
            << "Return-Path: <skipped@example.org>\r\n"
            << "Received: from c\r\n\r\nline one\r\n.dot line\r\nbare\rcr\r\n";
        message_.offset =
            static_cast<off_t>(std::string("Return-Path: <skipped@example.org>\r\n").size());
        message_.sender = "from@example.org";
        message_.recipients = {"to@example.org"};
        message_.clientAddress = "127.0.0.1";
        message_.clientPort = 40000;
        message_.helo = "client.test";
        message_.sessionId = "s7";
        message_.messageId = "s7.2";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    HandoffVerdict Run(const std::string& script, int timeoutMs = 5000, int maxAtOnce = 2) {
        ExecTarget target({{"sh", "-c", script, "sh", dir_}, timeoutMs, maxAtOnce});
        std::promise<HandoffVerdict> answer;
        target.Submit(message_, [&answer](HandoffVerdict v) { answer.set_value(std::move(v)); });
        return answer.get_future().get();
    }

    std::string dir_;
    HandoffMessage message_;
};

TEST_F(ExecTargetTest, ExitStatusBecomesTheReply) {
    const struct {
        const char* script;
        const char* reply;
    } cases[] = {
        {"cat >/dev/null; exit 0", "250 2.0.0 message accepted"},
        {"cat >/dev/null; exit 75",
         "451 4.3.0 the message could not be handed on, try again later"},
        {"echo 'no such user'; exit 67", "550 5.3.0 no such user"},
        // Control bytes (an escape sequence, a bell) do not reach the client.
        {"printf 'bad\\033[31m user\\a\\nsecond line\\n'; exit 67", "550 5.3.0 bad[31m user"},
        {"exit 1", "550 5.3.0 the message was refused (status 1)"},
        {"kill -9 $$", "451 4.3.0 the message could not be handed on (signal 9), try again later"},
        // A command that does not read its input is not a failure of ours.
        {"exit 0", "250 2.0.0 message accepted"},
        {"exec /nonexistent/program", "550 5.3.0 sh: 1: exec: /nonexistent/program: not found"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Run(c.script).reply, c.reply) << c.script;
    }
}

TEST_F(ExecTargetTest, GetsTheMessageWithLfEndsAndTheEnvelopeInItsEnvironment) {
    ASSERT_EQ(Run("cat > \"$1/got\"; env > \"$1/env\"").code(), 250);
    EXPECT_EQ(Slurp(dir_ + "/got"), "Received: from c\n\nline one\n.dot line\nbare\rcr\n");
    const std::string env = Slurp(dir_ + "/env");
    for (const char* line :
         {"SENDER=from@example.org\n", "RECIPIENT=to@example.org\n", "RECIPIENTS=to@example.org\n",
          "CLIENT_ADDRESS=127.0.0.1\n", "CLIENT_PORT=40000\n", "CLIENT_HELO=client.test\n",
          "SESSION_ID=s7\n", "MESSAGE_ID=s7.2\n", "SASL_USERNAME=\n", "TLS_PROTOCOL=\n"}) {
        EXPECT_NE(env.find(line), std::string::npos) << line << " in\n" << env;
    }
    // Only what it is given: nothing of the program's own environment but PATH.
    EXPECT_EQ(env.find("HOME="), std::string::npos) << env;

    // Client text with control bytes is cleaned before it is exported.
    message_.sender = "a\x1b]0;x\x07@example.org";
    message_.recipients = {"one@example.org", "two@example.org"};
    ASSERT_EQ(Run("env > \"$1/env\"").code(), 250);
    const std::string env2 = Slurp(dir_ + "/env");
    EXPECT_NE(env2.find("SENDER=a]0;x@example.org\n"), std::string::npos) << env2;
    EXPECT_NE(env2.find("RECIPIENTS=one@example.org two@example.org\n"), std::string::npos);
    EXPECT_EQ(env2.find("RECIPIENT="), std::string::npos) << env2;
}

TEST_F(ExecTargetTest, AFileThatCannotBeReadIsNeverHandedOnEmpty) {
    // A descriptor that cannot be read (a writer's), and a file not there.
    const int writeOnly = open(message_.path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writeOnly, 0);
    message_.fd = std::shared_ptr<const int>(new int(writeOnly), [](const int* fd) {
        close(*fd);
        delete fd;
    });
    EXPECT_EQ(Run("cat > \"$1/got\"").code(), 451);
    message_.fd.reset();
    message_.path = dir_ + "/missing";
    EXPECT_EQ(Run("cat > \"$1/got\"").code(), 451);
    // Opened again for reading, a writer's descriptor hands the message on.
    const int writer = open((dir_ + "/message").c_str(), O_WRONLY | O_CLOEXEC);
    message_.ShareDescriptor(writer);
    close(writer);
    EXPECT_EQ(Run("cat > \"$1/got\"").code(), 250);
    EXPECT_EQ(Slurp(dir_ + "/got"), "Received: from c\n\nline one\n.dot line\nbare\rcr\n");
}

TEST_F(ExecTargetTest, TimeOutKillsTheWholeGroupAndAnswers451) {
    const auto start = std::chrono::steady_clock::now();
    // The child it leaves behind would write the file if it lived on.
    const HandoffVerdict v = Run("(sleep 1; touch \"$1/survived\") & sleep 10", 300);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(v.reply, "451 4.3.0 the message could not be handed on in time, try again later");
    // Far sooner than the ten seconds of the command, with room for a loaded machine.
    EXPECT_LT(took, std::chrono::milliseconds(5000));
    usleep(1500 * 1000);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/survived"));
}

TEST_F(ExecTargetTest, NoMoreThanMaxAtOnceRun) {
    // Each run holds a directory as a lock; two at once would fail one of them.
    ExecTarget target(
        {{"sh", "-c", "mkdir \"$1/lock\" || exit 1; sleep 0.2; rmdir \"$1/lock\"", "sh", dir_},
         5000,
         1});
    std::vector<std::future<HandoffVerdict>> answers;
    std::vector<std::promise<HandoffVerdict>> promises(3);
    for (auto& p : promises) {
        answers.push_back(p.get_future());
        target.Submit(message_, [&p](HandoffVerdict v) { p.set_value(std::move(v)); });
    }
    for (auto& a : answers) EXPECT_EQ(a.get().code(), 250);
}

}  // namespace
}  // namespace ovt::host
