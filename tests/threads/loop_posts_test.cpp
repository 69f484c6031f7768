// Work posted to a thread's message loop from other threads: it runs on the
// loop's thread, once, in the order each poster made it, wakes a host that
// waits on the loop's descriptor, and is told when its loop has gone.
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "ovt/host.h"

namespace ovt::test {
namespace {

void Drain() {
    while (PumpMessages(0) > 0) {
    }
}

bool Readable(int fd, int waitMs) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, waitMs) == 1;
}

TEST(LoopPosts, WorkFromManyThreadsRunsOnceOnTheLoopsThreadInEachPostersOrder) {
    Drain();
    constexpr int kPosters = 6;
    constexpr int kEach = 2000;
    const MessageLoopRef loop = MessageLoopRef::Current();
    ASSERT_TRUE(loop);
    const std::thread::id loopThread = std::this_thread::get_id();
    // Touched only on the loop's thread: a post that ran elsewhere is a race
    // ThreadSanitizer reports, besides the check below.
    std::vector<int> next(kPosters, 0);
    int ran = 0, outOfOrder = 0, elsewhere = 0;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                ASSERT_TRUE(loop.Post([&, p, i] {
                    if (std::this_thread::get_id() != loopThread) ++elsewhere;
                    if (next[p] != i) ++outOfOrder;
                    next[p] = i + 1;
                    ++ran;
                }));
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ran < kPosters * kEach && std::chrono::steady_clock::now() < deadline) {
        PumpMessages(100);
    }
    for (std::thread& t : posters) t.join();
    Drain();
    EXPECT_EQ(ran, kPosters * kEach);
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_EQ(elsewhere, 0);
}

// A host that waits in its own poll on the loop's descriptor is woken by a
// post from another thread, runs it with PumpMessages(0), and the descriptor
// is quiet again afterwards.
TEST(LoopPosts, WakeAHostThatWaitsOnTheLoopsDescriptor) {
    Drain();
    const int fd = GetMessageLoopDescriptor();
    ASSERT_GE(fd, 0);
    const MessageLoopRef loop = MessageLoopRef::Current();
    ASSERT_FALSE(Readable(fd, 0));
    for (int round = 0; round < 3; ++round) {
        std::atomic<bool> ran{false};
        std::thread poster([&] { loop.Post([&] { ran = true; }); });
        EXPECT_TRUE(Readable(fd, 10000));
        poster.join();
        while (!ran) {
            if (Readable(fd, 10000)) PumpMessages(0);
        }
        EXPECT_FALSE(Readable(fd, 0)) << "round " << round;
    }
}

// What a loop still held when its thread ended is told it did not run, on
// that thread; a post after that is refused and told at once. Neither runs.
TEST(LoopPosts, ALoopThatEndedRefusesAndDropsItsWork) {
    struct Outcome {
        std::atomic<int> ran{0}, dropped{0};
        std::thread::id droppedOn;
    };
    auto work = [](void* context, bool run) {
        auto* outcome = static_cast<Outcome*>(context);
        if (run) {
            ++outcome->ran;
        } else {
            outcome->droppedOn = std::this_thread::get_id();
            ++outcome->dropped;
        }
    };
    MessageLoopHandle* handle = nullptr;
    std::atomic<bool> posted{false};
    Outcome queued;
    std::thread::id loopThread;
    std::thread owner([&] {
        loopThread = std::this_thread::get_id();
        handle = GetMessageLoopHandle();
        std::thread([&] { posted = PostToMessageLoop(handle, work, &queued); }).join();
        // The thread ends without pumping again.
    });
    owner.join();
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(posted);
    EXPECT_EQ(queued.ran, 0);
    EXPECT_EQ(queued.dropped, 1);
    EXPECT_EQ(queued.droppedOn, loopThread);

    Outcome late;
    EXPECT_FALSE(PostToMessageLoop(handle, work, &late));
    EXPECT_EQ(late.ran, 0);
    EXPECT_EQ(late.dropped, 1);
    EXPECT_FALSE(PostToMessageLoop(nullptr, work, &late));
    EXPECT_EQ(late.dropped, 1);
    ReleaseMessageLoopHandle(handle);
}

}  // namespace
}  // namespace ovt::test
