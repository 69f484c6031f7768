/*
 * Timers are named by their index in records_, and heap_ orders those indices by deadline. Place
 * writes a heap slot and the record's heapIndex together, which is what lets Schedule and
 * Unschedule find a timer without searching. The sifts carry one timer past its neighbours and
 * store it once, at the end.
 */
#include "platform/loop/timer_table.h"

namespace ovt::platform {

uint32_t TimerTable::Allocate() {
    uint32_t timer;
    if (!free_.empty()) {
        timer = free_.back();
        free_.pop_back();
    } else {
        timer = static_cast<uint32_t>(records_.size());
        records_.emplace_back();
    }
    TimerRecord& r = records_[timer];
    // The count outlives the reset below, so a reused index can be told from its earlier use: 1 at
    // first allocation, 2 after release, 3 when allocated again.
    const uint32_t generation = r.generation + 1;
    r = TimerRecord{};
    r.generation = generation;
    r.inUse = true;
    return timer;
}

void TimerTable::Release(uint32_t timer) {
    // Must come first, or the heap would keep the index of a freed record.
    Unschedule(timer);
    TimerRecord& r = records_[timer];
    r.inUse = false;
    r.tickQueued = false;
    r.window = nullptr;
    ++r.generation;
    free_.push_back(timer);
}

bool TimerTable::Less(uint32_t a, uint32_t b) const {
    const TimerRecord& x = records_[a];
    const TimerRecord& y = records_[b];
    // Equal deadlines fall back to the index, so the order is total.
    return x.deadline != y.deadline ? x.deadline < y.deadline : a < b;
}

void TimerTable::Place(uint32_t slot, uint32_t timer) {
    heap_[slot] = timer;
    records_[timer].heapIndex = slot;
}

void TimerTable::SiftUp(uint32_t slot) {
    const uint32_t timer = heap_[slot];
    while (slot > 0) {
        const uint32_t parent = (slot - 1) / 2;
        if (!Less(timer, heap_[parent])) break;
        Place(slot, heap_[parent]);
        slot = parent;
    }
    Place(slot, timer);
}

void TimerTable::SiftDown(uint32_t slot) {
    const uint32_t timer = heap_[slot];
    const auto count = static_cast<uint32_t>(heap_.size());
    for (;;) {
        uint32_t child = 2 * slot + 1;
        if (child >= count) break;
        if (child + 1 < count && Less(heap_[child + 1], heap_[child])) ++child;
        if (!Less(heap_[child], timer)) break;
        Place(slot, heap_[child]);
        slot = child;
    }
    Place(slot, timer);
}

void TimerTable::Schedule(uint32_t timer, int64_t deadline) {
    TimerRecord& r = records_[timer];
    if (r.heapIndex == kNoTimer) {
        // Set before sifting, because Less reads the deadline from the record.
        r.deadline = deadline;
        heap_.push_back(timer);
        SiftUp(static_cast<uint32_t>(heap_.size() - 1));
        return;
    }
    const bool earlier = deadline < r.deadline;
    r.deadline = deadline;
    if (earlier) {
        SiftUp(r.heapIndex);
    } else {
        SiftDown(r.heapIndex);
    }
}

void TimerTable::Unschedule(uint32_t timer) {
    TimerRecord& r = records_[timer];
    if (r.heapIndex == kNoTimer) return;
    const uint32_t slot = r.heapIndex;
    r.heapIndex = kNoTimer;
    const uint32_t last = heap_.back();
    heap_.pop_back();
    // The timer held the last slot, so the pop already removed it; Place would write past the end.
    if (last == timer) return;
    Place(slot, last);
    // The moved record may belong above or below its new place.
    if (slot > 0 && Less(last, heap_[(slot - 1) / 2])) {
        SiftUp(slot);
    } else {
        SiftDown(slot);
    }
}

}  // namespace ovt::platform
