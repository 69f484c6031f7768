// One ordered map of deadlines.
#include "loop_timers.h"

namespace ovt::host {

LoopTimers::Id LoopTimers::After(int32_t delayMs, std::function<void()> action) {
    const Id id = next_++;
    timers_.emplace(Clock::now() + std::chrono::milliseconds(delayMs),
                    Entry{id, std::move(action)});
    return id;
}

void LoopTimers::Cancel(Id id) {
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.id == id) {
            timers_.erase(it);
            return;
        }
    }
}

int32_t LoopTimers::NextTimeoutMs() const {
    if (timers_.empty()) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timers_.begin()->first -
                                                                            Clock::now());
    // Rounded up, so that the loop does not wake just before the deadline.
    return left.count() < 0 ? 0 : static_cast<int32_t>(left.count()) + 1;
}

void LoopTimers::RunDue() {
    const auto now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
        std::function<void()> action = std::move(timers_.begin()->second.action);
        timers_.erase(timers_.begin());
        action();  // may add or cancel timers
    }
}

}  // namespace ovt::host
