// The C++ facade's deferred verdicts: completed from other threads while the
// loop serves other clients, and a stored message named at the completion.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/facade_support.h"

namespace ovt::test {
namespace {

// Four verdicts are deferred, one for each of two MAIL commands and two messages, and each has its
// own worker thread that completes it twice.
TEST(CppFacade, DeferredVerdictsCompleteFromAnotherThread) {
    TempDir dir;
    std::vector<std::thread> workers;
    std::atomic<int> secondCompletionsRefused{0};
    auto later = [&](const ovt::Pending& pending, const ovt::Verdict& verdict, int ms) {
        // Pending, verdict and delay are captured by copy because the handler's locals are gone
        // when the worker wakes. Only the counter is shared, hence atomic.
        workers.emplace_back([=, &secondCompletionsRefused] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            pending.complete(verdict);
            try {
                pending.complete(verdict);
            } catch (const ovt::Error&) {
                ++secondCompletionsRefused;
            }
        });
    };
    std::vector<std::string> names;
    // Declared after what its handlers capture by reference, so it is destroyed before them.
    Started s = StartFacade([&](ovt::Server& server) {
        server.on_mail_from([&](ovt::User& user, std::string_view) -> ovt::Verdict {
            ovt::Pending pending = user.defer();
            // The 200 ms leave time for the other client's greeting and NOOP.
            later(pending, "250 2.1.0 Checked later", 200);
            return pending;
        });
        server.on_mail_start(
            [&](ovt::User& user) { names.push_back(user.message().store_in(dir.path())); });
        server.on_mail_received([&](ovt::User& user, ovt::Message& m) -> ovt::Verdict {
            ovt::Pending pending = user.defer();
            // "short\r\n" is 7 bytes and gives true; "a longer message\r\n" is 18 and gives false,
            // hence the 550.
            later(pending, m.size() < 10, 20);  // the short message is kept
            return pending;
        });
    });

    Client slow(s.port);
    slow.ReadReply();
    slow.Command("HELO slow");
    // RCPT arrives behind the pending MAIL, so its reply must come second.
    slow.Send("MAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.org>\r\n");
    // Another client is served while the first one's verdict is pending.
    Client other(s.port);
    EXPECT_TRUE(other.ReadReply().starts_with("220 "));
    EXPECT_EQ(other.Command("NOOP"), "250 OK\r\n");
    EXPECT_EQ(slow.ReadFor(0), "");
    EXPECT_EQ(slow.ReadReply(), "250 2.1.0 Checked later\r\n");
    EXPECT_TRUE(slow.ReadReply().starts_with("250 <b@example.org>"));
    slow.Command("DATA");
    EXPECT_TRUE(slow.Command("short\r\n.").starts_with("250 "));
    slow.Command("MAIL FROM:<c@example.org>");
    slow.Command("RCPT TO:<d@example.org>");
    slow.Command("DATA");
    const std::string longReply = slow.Command("a longer message\r\n.");
    EXPECT_TRUE(longReply.starts_with("550 ")) << longReply;

    // A reply can reach the client before its worker has tried the second completion, so the count
    // is final only after the joins. They also come before the ASSERT, whose early return would
    // destroy joinable threads and end the process.
    for (std::thread& t : workers) t.join();
    EXPECT_EQ(secondCompletionsRefused, static_cast<int>(workers.size()));
    ASSERT_EQ(names.size(), 2u);
    // Both messages were given a file, but only the accepted one's remains.
    EXPECT_EQ(FilesIn(dir.path()),
              std::vector<std::string>{std::filesystem::path(names[0]).filename().string()});
    EXPECT_EQ(ReadFile(names[0]), "short\r\n");
}

}  // namespace
}  // namespace ovt::test
