/*
 * Signal adds one to an eventfd's counter and Clear reads the counter back to zero; the descriptor
 * is non-blocking, so neither call waits.
 */
#include "platform/loop/wake_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace ovt::platform {

WakeSignal::~WakeSignal() {
    if (fd_ >= 0) close(fd_);
}

bool WakeSignal::Open() {
    // A repeated Open keeps the descriptor it already has.
    if (fd_ < 0) fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd_ >= 0;
}

void WakeSignal::Signal() const {
    const uint64_t one = 1;
    (void)!write(fd_, &one, sizeof one);
}

void WakeSignal::Clear() const {
    uint64_t count = 0;
    (void)!read(fd_, &count, sizeof count);
}

}  // namespace ovt::platform
