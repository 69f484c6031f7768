#include "platform/com/module_lock.h"

#include <atomic>

namespace ovt::platform {

namespace {
// Changed with atomic operations: class factories may be locked from any thread,
// although the objects themselves are single-threaded.
std::atomic<LONG> g_lockCount{0};
}  // namespace

void ModuleLock::Add() {
    g_lockCount.fetch_add(1, std::memory_order_relaxed);
}
void ModuleLock::Remove() {
    g_lockCount.fetch_sub(1, std::memory_order_relaxed);
}
LONG ModuleLock::Count() {
    return g_lockCount.load(std::memory_order_relaxed);
}

}  // namespace ovt::platform
