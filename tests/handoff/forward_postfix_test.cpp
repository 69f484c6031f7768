// --forward smtp:// in step with a real Postfix smtpd: a refused recipient
// and a deferred one get Postfix's own verdicts, the message is delivered
// to the accepted ones, counted in Postfix's virtual mailboxes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "handoff/forward_session.h"
#include "support/loopback_port.h"
#include "support/postfix_instance.h"

namespace ovt::host {
namespace {

// Turns a call that answers through a callback into one that blocks until the verdict is there.
// The promise is shared so that the lambda stays copyable, as a std::function target must be.
// There is no time limit, and start must see to it that the callback runs exactly once: a second
// call would throw from set_value, and with none the get() would never return.
HandoffVerdict Wait(const std::function<void(HandoffDone)>& start) {
    auto answer = std::make_shared<std::promise<HandoffVerdict>>();
    auto future = answer->get_future();
    start([answer](HandoffVerdict v) { answer->set_value(std::move(v)); });
    return future.get();
}

TEST(ForwardPostfix, RefusedAndDeferredRecipientsGetPostfixsVerdicts) {
    ASSERT_EQ(access(test::kPostfix, X_OK), 0)
        << "Postfix is not installed: scripts/test.sh installs it (install_postfix)";
    char pattern[] = "/tmp/ovt-forward-postfix-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const int port = test::FreeLoopbackPort();
    {
        test::PostfixInstance postfix(dir);
        ASSERT_TRUE(test::StartSmtpDownstream(postfix, port));
        const std::string message = dir + "/message";
        // The body opens with a dot on purpose: SMTP doubles a leading dot in transit and the
        // receiver removes the extra one, so this line shows whether both halves were done.
        std::ofstream(message, std::ios::binary) << "Subject: via postfix\r\n\r\n.dot\r\nbody\r\n";

        ForwardSettings settings;
        std::string error;
        ASSERT_TRUE(ParseDownstreamUrl("smtp://127.0.0.1:" + std::to_string(port),
                                       &settings.downstream.address, &error));
        settings.downstream.heloName = "front.test";
        // Declared after the Postfix instance, so it is destroyed first, while the server object
        // still exists.
        ForwardSession session(settings, std::make_shared<ForwardThreads>());
        HandoffVerdict v =
            Wait([&](HandoffDone d) { session.Mail("from@client.test", std::move(d)); });
        ASSERT_EQ(v.code(), 250) << v.reply << postfix.Maillog();
        // Neither this refusal nor the deferral below may end the transaction, since the later
        // recipients must still be accepted in the same session.
        v = Wait([&](HandoffDone d) { session.Rcpt("refused@example.org", std::move(d)); });
        EXPECT_EQ(v.code(), 554) << v.reply;
        EXPECT_NE(v.reply.find("no such user here"), std::string::npos) << v.reply;
        v = Wait([&](HandoffDone d) { session.Rcpt("deferred@example.org", std::move(d)); });
        EXPECT_EQ(v.code(), 450) << v.reply;
        EXPECT_NE(v.reply.find("mailbox busy"), std::string::npos) << v.reply;
        EXPECT_EQ(
            Wait([&](HandoffDone d) { session.Rcpt("alice@example.org", std::move(d)); }).code(),
            250);
        EXPECT_EQ(
            Wait([&](HandoffDone d) { session.Rcpt("bob@example.org", std::move(d)); }).code(),
            250);
        // Only the path is set here; the sender and recipients went to the session through Mail
        // and Rcpt.
        HandoffMessage m;
        m.path = message;
        v = Wait([&](HandoffDone d) { session.Data(m, std::move(d)); });
        EXPECT_EQ(v.code(), 250) << v.reply;

        // Delivered once to each accepted recipient, dots as they were.
        const std::string vmail = postfix.root() + "/vmail";
        // A 250 to the data means queued, not yet in the mailbox, so poll every 50 ms for up to 20
        // seconds. Running out of time fails nothing by itself; the counts below do.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((test::SmtpDownstreamMessages(postfix, "alice").size() < 1 ||
                test::SmtpDownstreamMessages(postfix, "bob").size() < 1) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(test::SmtpDownstreamMessages(postfix, "alice").size(), 1u) << postfix.Maillog();
        EXPECT_EQ(test::SmtpDownstreamMessages(postfix, "bob").size(), 1u);
        for (const auto& e : std::filesystem::directory_iterator(vmail + "/alice/new")) {
            std::ifstream in(e.path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            const std::string got = text.str();
            EXPECT_NE(got.find("Subject: via postfix\n"), std::string::npos) << got;
            // Only the end is compared, because Postfix puts its own header lines in front. The
            // stored file has LF ends; a dot left doubled would read "\n\n..dot" and fail.
            EXPECT_TRUE(got.ends_with("\n\n.dot\nbody\n")) << got;
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ovt::host
