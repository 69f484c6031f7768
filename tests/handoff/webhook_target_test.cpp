// --webhook against a real HTTP server (Python's http.server): the status
// each answer maps to, a server that never answers, one that is not there,
// and a body a receiver can check with the shared secret.
#include "handoff/webhook_target.h"

#include "support/loopback_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

// Posts a message through WebhookTarget to a Python receiver running as a child process, and
// checks the reply made from each HTTP status. The fixture writes the message file and fills in
// the envelope, and Post submits them and blocks until the verdict. The receiver leaves each
// request in the test's directory as request-N.json, where the test reads back the body and the
// result of the signature check. N counts the requests, so the order of the posts matters. The
// rules for the secret's file are tested separately.
extern char** environ;

namespace ovt::host {
namespace {

// A file that cannot be opened gives an empty string, on which the JSON parser of the callers
// throws.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The receiver, started on a free port and stopped by its pid.
class Receiver {
  public:
    // Returns only after the child has printed its port or closed its output, so a test can
    // connect at once. When anything fails, port_ is 0, which the tests assert against before they
    // post.
    Receiver(const std::string& dir, const std::string& secret) {
        // The script is looked for beside this source file, so the source tree has to be present
        // when the test runs.
        const std::string script =
            (std::filesystem::path(__FILE__).parent_path() / "webhook_receiver.py").string();
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the write end of the pipe, which is how the port
        // number gets back here.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> args = {"python3", script, dir, secret};
        std::vector<char*> argv;
        // The pointers lead into the strings of args, so args must be complete before this loop
        // and stay unchanged until the spawn.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Has to come before the read: while this process holds the write end open, a child that
        // died without printing would never show as end of file, and the constructor would hang.
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        // No line means the child never got as far as its port. The check also keeps std::stoi
        // from throwing on an empty string.
        port_ = line.empty() ? 0 : std::stoi(line);
    }
    ~Receiver() {
        // pid_ stays -1 when no child was started, and kill with -1 would signal every process
        // this user may signal. waitpid then collects the child so that no zombie is left.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
};

class WebhookTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/ovt-webhook-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        message_.path = dir_ + "/message";
        std::ofstream(message_.path, std::ios::binary)
            << "Delivered-To: skipped\r\nReceived: from c\r\nSubject: caf\xc3\xa9\r\n\r\nbody\r\n";
        // The first header line with its CR LF is 23 octets, so the message handed on begins at
        // "Received".
        message_.offset = static_cast<off_t>(std::string("Delivered-To: skipped\r\n").size());
        message_.sender = "from@example.org";
        message_.recipients = {"a@example.org", "b@example.org"};
        message_.clientAddress = "127.0.0.1";
        message_.clientPort = 41000;
        message_.helo = "client.test";
        message_.sessionId = "s4";
        message_.messageId = "s4.1";
        message_.tlsProtocol = "TLSv1.3";
        message_.tlsCipher = "TLS_AES_128_GCM_SHA256";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Makes a new WebhookTarget for each call and turns its callback into a return value.
    // timeoutMs is the limit for the answer, which the test of a silent receiver lowers to 500.
    HandoffVerdict Post(const std::string& url, const std::string& secret, int timeoutMs = 5000) {
        WebhookTarget target({url, secret, timeoutMs, 2});
        std::promise<HandoffVerdict> answer;
        target.Submit(message_, [&answer](HandoffVerdict v) { answer.set_value(std::move(v)); });
        return answer.get_future().get();
    }

    std::string dir_;
    HandoffMessage message_;
};

TEST_F(WebhookTest, StatusBecomesTheReply) {
    Receiver receiver(dir_, "s3cret");
    ASSERT_GT(receiver.port(), 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(receiver.port());
    // A 2xx accepts, 400 refuses for good, and 503 asks the client to come back. A redirect is not
    // followed: 302 counts as a failure to hand on, so the mail stays with the client.
    const struct {
        const char* path;
        const char* reply;
    } cases[] = {
        {"/status/200", "250 2.0.0 message accepted"},
        {"/status/204", "250 2.0.0 message accepted"},
        {"/status/400", "550 5.7.1 the message was refused (HTTP 400)"},
        {"/status/503", "451 4.3.0 the message could not be handed on (HTTP 503), try again later"},
        {"/status/302", "451 4.3.0 the message could not be handed on (HTTP 302), try again later"},
    };
    // Five posts, which the receiver numbers 1 to 5; request-1 below is the one to /status/200.
    for (const auto& c : cases) EXPECT_EQ(Post(base + c.path, "s3cret").reply, c.reply) << c.path;

    // What the receiver got: the envelope, the client, TLS, and the message
    // from its Received line, signed.
    const nlohmann::json got = nlohmann::json::parse(Slurp(dir_ + "/request-1.json"));
    EXPECT_TRUE(got["signature_ok"].get<bool>());
    // The skipped header line is absent, and the two UTF-8 octets of the accented letter come
    // through JSON unchanged.
    EXPECT_EQ(got["message"], "Received: from c\r\nSubject: caf\xc3\xa9\r\n\r\nbody\r\n");
    const nlohmann::json& body = got["body"];
    EXPECT_EQ(body["sender"], "from@example.org");
    EXPECT_EQ(body["recipients"], nlohmann::json::array({"a@example.org", "b@example.org"}));
    EXPECT_EQ(body["client"]["address"], "127.0.0.1");
    EXPECT_EQ(body["client"]["port"], 41000);
    EXPECT_EQ(body["client"]["helo"], "client.test");
    EXPECT_EQ(body["tls"]["protocol"], "TLSv1.3");
    // The fixture sets no login, and auth is then null and not left out: on a const JSON object
    // operator[] requires the key to exist.
    EXPECT_TRUE(body["auth"].is_null());
    EXPECT_EQ(body["id"], "s4.1");
    EXPECT_EQ(got["headers"]["Content-Type"], "application/json");

    // A signature under another secret does not check out.
    ASSERT_EQ(Post(base + "/status/200", "other").code(), 250);
    EXPECT_FALSE(
        nlohmann::json::parse(Slurp(dir_ + "/request-6.json"))["signature_ok"].get<bool>());
}

TEST_F(WebhookTest, NoAnswerOrNoServerIs451) {
    Receiver receiver(dir_, "x");
    ASSERT_GT(receiver.port(), 0);
    const auto start = std::chrono::steady_clock::now();
    const HandoffVerdict slow =
        Post("http://127.0.0.1:" + std::to_string(receiver.port()) + "/never", "", 500);
    EXPECT_EQ(slow.code(), 451) << slow.reply;
    // Three seconds are well above the 500 ms asked for and below the default of 5000, so a
    // timeout that was ignored would show.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

    // A port nobody listens on.
    const int port = test::FreeLoopbackPort();
    const HandoffVerdict down = Post("http://127.0.0.1:" + std::to_string(port), "");
    EXPECT_EQ(down.code(), 451) << down.reply;
}

TEST(WebhookSecret, FileOthersMayReadIsRefused) {
    char pattern[] = "/tmp/ovt-secret-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string path = std::string(pattern) + "/secret";
    // The line end is there on purpose: the secret read back must come without it.
    std::ofstream(path) << "key-material\n";
    std::string secret, error;
    // The group may read the file, as with 0640. Refused below are reading by others (0644, 0604)
    // and writing by the group (0660).
    for (const mode_t mode : {0600, 0640, 0400}) {
        chmod(path.c_str(), mode);
        EXPECT_TRUE(ReadSecretFile(path, &secret, &error)) << mode << ": " << error;
        EXPECT_EQ(secret, "key-material");
    }
    for (const mode_t mode : {0644, 0660, 0604}) {
        chmod(path.c_str(), mode);
        EXPECT_FALSE(ReadSecretFile(path, &secret, &error)) << mode;
    }
    EXPECT_FALSE(ReadSecretFile(std::string(pattern) + "/missing", &secret, &error));
    std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace ovt::host
