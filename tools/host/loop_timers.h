// Timers of the program, run between the component's notifications by the
// program's loop around PumpMessages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

namespace ovt::host {

class LoopTimers {
  public:
    using Clock = std::chrono::steady_clock;
    using Id = uint64_t;

    // Runs `action` once, `delayMs` from now.
    Id After(int32_t delayMs, std::function<void()> action);
    void Cancel(Id id);
    // Milliseconds until the next timer is due (0 when one is), -1 with none.
    int32_t NextTimeoutMs() const;
    // Runs the timers that are due.
    void RunDue();

  private:
    struct Entry {
        Id id;
        std::function<void()> action;
    };
    std::multimap<Clock::time_point, Entry> timers_;
    Id next_ = 1;
};

}  // namespace ovt::host
