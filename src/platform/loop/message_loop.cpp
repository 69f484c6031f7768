// The host's view of the thread's message loop (ovt/message_loop.h).
#include "ovt/message_loop.h"

#include <unistd.h>

#include <memory>
#include <new>

#include "platform/loop/event_loop.h"

using ovt::platform::EventLoop;

// Holds a reference to the loop's posts, not to the loop, so a handle may outlive the loop;
// posting through it is then refused.
struct MessageLoopHandle {
    ovt::platform::RemotePostsRef posts;
};

int32_t PumpMessages(int32_t timeout_ms) {
    EventLoop* loop = EventLoop::Current();
    return loop != nullptr ? loop->Pump(timeout_ms) : 0;
}

int32_t RunMessageLoop() {
    EventLoop* loop = EventLoop::Current();
    if (loop == nullptr) return 0;
    // Each pass waits without a time limit; only a result of -1 ends the loop, and the exit code
    // is then read from this thread's quit request.
    while (loop->Pump(-1) != -1) {
    }
    return ovt::platform::ThreadQuitRequest().exitCode.load(std::memory_order_acquire);
}

// Only atomics and write(): safe in a signal handler on the loop's thread.
void PostQuitMessage(int32_t exitCode) {
    ovt::platform::QuitRequest& quit = ovt::platform::ThreadQuitRequest();
    // Stored before the flag, so a reader that sees posted set also sees this code.
    quit.exitCode.store(exitCode, std::memory_order_release);
    quit.posted.store(true, std::memory_order_release);
    const int wake = quit.wakeDescriptor.load(std::memory_order_acquire);
    if (wake >= 0) {
        const uint64_t one = 1;
        (void)!write(wake, &one, sizeof one);
    }
}

int GetMessageLoopDescriptor() {
    EventLoop* loop = EventLoop::Current();
    return loop != nullptr ? loop->Descriptor() : -1;
}

MessageLoopHandle* GetMessageLoopHandle() {
    EventLoop* loop = EventLoop::Current();
    ovt::platform::RemotePostsRef posts = loop != nullptr ? loop->RemoteHandle() : nullptr;
    if (!posts) return nullptr;
    return new (std::nothrow) MessageLoopHandle{std::move(posts)};
}

void ReleaseMessageLoopHandle(MessageLoopHandle* loop) {
    delete loop;
}

bool PostToMessageLoop(MessageLoopHandle* loop, void (*work)(void*, bool), void* context) {
    if (loop == nullptr || work == nullptr) return false;
    // Told exactly once: run, or dropped with the loop.
    struct Call {
        void (*work)(void*, bool);
        void* context;
        std::shared_ptr<bool> pending;
        void operator()() const {
            *pending = false;
            work(context, true);
        }
    };
    // The deleter runs when the last copy of the Call is gone. The copies share one flag, so work
    // gets false only if none of them ran.
    auto pending = std::shared_ptr<bool>(new bool(true), [work, context](bool* p) {
        if (*p) work(context, false);
        delete p;
    });
    // If the loop has closed, Post destroys the Call, so work(context, false) runs on this thread
    // before false is returned. The null check above returns false without calling work.
    return loop->posts->Post(Call{work, context, std::move(pending)});
}
