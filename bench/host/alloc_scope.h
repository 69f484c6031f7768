// Marks the benchmark host's own work for the allocation counter
// (bench/helpers/alloc_counter.c): while an AllocScope lives, the calling
// thread's allocations are counted apart, so that the figure per message
// shows the component without the host. Without the counter preloaded the
// weak symbol is null and the scope does nothing.
#pragma once

extern "C" void ovt_alloc_counter_exclude(int on) __attribute__((weak));

namespace ovt::bench {

class AllocScope {
  public:
    AllocScope() {
        if (ovt_alloc_counter_exclude != nullptr) ovt_alloc_counter_exclude(1);
    }
    ~AllocScope() {
        if (ovt_alloc_counter_exclude != nullptr) ovt_alloc_counter_exclude(0);
    }
    AllocScope(const AllocScope&) = delete;
    AllocScope& operator=(const AllocScope&) = delete;
};

}  // namespace ovt::bench
