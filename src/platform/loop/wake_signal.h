// A wake-up that any thread (or a signal handler) may give: an eventfd that
// stays readable from the first Signal until the owner's next Clear. The owner
// puts its descriptor in a poll or epoll set.
#pragma once

namespace ovt::platform {

class WakeSignal {
  public:
    WakeSignal() = default;
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;
    ~WakeSignal();

    // False when no eventfd could be made.
    bool Open();
    int descriptor() const { return fd_; }
    // Safe from any thread and from a signal handler (one write).
    void Signal() const;
    // Makes the descriptor unreadable again until the next Signal.
    void Clear() const;

  private:
    int fd_ = -1;
};

}  // namespace ovt::platform
