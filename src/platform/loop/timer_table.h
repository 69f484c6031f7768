// The timers of one message loop: a pool of timer records and an indexed
// binary min-heap over their deadlines.
//
// Each record knows its place in the heap, so moving a deadline (a timer that
// is restarted on every command) or removing a timer is O(log n) and leaves no
// stale entry behind. Released records are reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ovt::platform {

struct SocketWindow;

constexpr uint32_t kNoTimer = UINT32_MAX;

struct TimerRecord {
    int64_t deadline = 0;  // monotonic nanoseconds
    uint32_t periodMs = 0;
    uint32_t generation = 0;        // changes at every (re)start and release
    uint32_t heapIndex = kNoTimer;  // kNoTimer while not scheduled
    uint32_t nextInWindow = kNoTimer;
    // A window timer: the window and the identifier it was set with.
    SocketWindow* window = nullptr;
    uintptr_t id = 0;
    // A loop-internal timer: the socket it acts for and its registration.
    int32_t socket = -1;
    uint32_t socketGeneration = 0;
    bool inUse = false;
    bool tickQueued = false;  // a WM_TIMER of this timer waits in the queue
};

class TimerTable {
  public:
    uint32_t Allocate();           // a fresh record, not scheduled
    void Release(uint32_t timer);  // unschedules and frees the record

    // Inserts the timer into the heap or moves it to its new deadline.
    void Schedule(uint32_t timer, int64_t deadline);
    void Unschedule(uint32_t timer);

    bool Empty() const { return heap_.empty(); }
    uint32_t Earliest() const { return heap_.front(); }  // requires !Empty()
    int64_t EarliestDeadline() const { return records_[heap_.front()].deadline; }
    size_t ScheduledCount() const { return heap_.size(); }

    TimerRecord& operator[](uint32_t timer) { return records_[timer]; }
    const TimerRecord& operator[](uint32_t timer) const { return records_[timer]; }
    size_t Capacity() const { return records_.size(); }

  private:
    bool Less(uint32_t a, uint32_t b) const;
    void Place(uint32_t slot, uint32_t timer);
    void SiftUp(uint32_t slot);
    void SiftDown(uint32_t slot);

    std::vector<TimerRecord> records_;
    std::vector<uint32_t> free_;
    std::vector<uint32_t> heap_;  // timer indices
};

}  // namespace ovt::platform
