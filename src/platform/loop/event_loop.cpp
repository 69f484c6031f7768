#include "platform/loop/event_loop.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace ovt::platform {

namespace {

constexpr uint64_t kWakeToken = 0xFFFFFFFFu;
constexpr uint64_t kTimerToken = 0xFFFFFFFEu;
constexpr uint64_t kRemoteToken = 0xFFFFFFFDu;
constexpr int kEventsPerWait = 256;
constexpr uint32_t kMinimumPeriodMs = 10;
constexpr uint32_t kMaximumPeriodMs = 0x7FFFFFFF;
constexpr int64_t kNanosecondsPerMs = 1000000;

// Ten thousand sockets on a loop cost a few hundred kilobytes of registrations.
static_assert(sizeof(SocketRegistration) <= 32);

// Owns the thread's loop. A loop that still has windows when the thread ends
// is kept, so that sockets destroyed later (objects of static storage
// duration on the main thread) still find their window records.
struct LoopHolder {
    EventLoop* loop = nullptr;
    ~LoopHolder() {
        if (loop != nullptr && loop->LiveWindows() == 0) {
            delete loop;
            loop = nullptr;
        }
    }
};

thread_local LoopHolder tlsHolder;
constinit thread_local QuitRequest tlsQuit;

}  // namespace

QuitRequest& ThreadQuitRequest() {
    return tlsQuit;
}

EventLoop* EventLoop::Current() {
    if (tlsHolder.loop == nullptr) {
        auto* loop = new EventLoop();
        if (!loop->Open()) {
            delete loop;
            return nullptr;
        }
        tlsHolder.loop = loop;
    }
    return tlsHolder.loop;
}

EventLoop* EventLoop::CurrentIfAny() {
    return tlsHolder.loop;
}

bool EventLoop::Open() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (epoll_ < 0 || !wake_.Open() || timer_ < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;  // level-triggered: readable until the queue is drained
    ev.data.u64 = kWakeToken;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_.descriptor(), &ev) != 0) return false;
    ev.events = EPOLLIN;
    ev.data.u64 = kTimerToken;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, timer_, &ev) != 0) return false;
    // Made with the loop, so that other threads' way in never changes while
    // they may use it.
    if (!OpenRemotePosts()) return false;
    tlsQuit.wakeDescriptor.store(wake_.descriptor(), std::memory_order_release);
    // A quit request made before the loop existed must still make it readable.
    if (tlsQuit.posted.load(std::memory_order_acquire)) {
        wake_.Signal();
        wakeSignalled_ = true;
    }
    return true;
}

EventLoop::~EventLoop() {
    if (tlsHolder.loop == this) tlsQuit.wakeDescriptor.store(-1, std::memory_order_release);
    if (remote_) {
        // Work that never ran is destroyed here, on the loop's thread, while
        // the loop is still whole (it may hold objects that leave the loop).
        std::vector<RemotePosts::Work> unrun = remote_->Close();
        unrun.clear();
        remoteWork_.clear();
    }
    if (timer_ >= 0) close(timer_);
    if (epoll_ >= 0) close(epoll_);
}

RemotePostsRef ThreadRemotePosts() {
    EventLoop* loop = EventLoop::Current();
    return loop != nullptr ? loop->RemoteHandle() : nullptr;
}

RemotePostsRef EventLoop::RemoteHandle() {
    return remote_;
}

bool EventLoop::OpenRemotePosts() {
    auto made = std::make_shared<RemotePosts>();
    if (!made->Open()) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;  // level-triggered: readable until the batch is taken
    ev.data.u64 = kRemoteToken;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, made->descriptor(), &ev) != 0) return false;
    remote_ = std::move(made);
    return true;
}

// ---- windows ---------------------------------------------------------------

SocketWindow* EventLoop::CreateWindow(WindowTarget* target) {
    if (target == nullptr) return nullptr;
    SocketWindow* w;
    if (!freeWindows_.empty()) {
        w = freeWindows_.back();
        freeWindows_.pop_back();
    } else {
        w = &windows_.emplace_back();
    }
    w->target = target;
    w->loop = this;
    w->firstTimer = kNoTimer;
    w->alive = true;
    ++liveWindows_;
    return w;
}

void EventLoop::DestroyWindow(SocketWindow* window) {
    if (!Owns(window)) return;
    window->alive = false;
    ++window->generation;  // queued notifications of it no longer match
    window->target = nullptr;
    for (uint32_t t = window->firstTimer; t != kNoTimer;) {
        const uint32_t next = timers_[t].nextInWindow;
        timers_.Release(t);
        t = next;
    }
    window->firstTimer = kNoTimer;
    DisarmIfNoTimers();
    freeWindows_.push_back(window);
    --liveWindows_;
}

bool EventLoop::PostToWindow(SocketWindow* window, uint32_t message, uintptr_t wParam,
                             intptr_t lParam) {
    if (!Owns(window)) return false;
    Notification n;
    n.window = window;
    n.windowGeneration = window->generation;
    n.message = message;
    n.wParam = wParam;
    n.lParam = lParam;
    n.source = NotificationSource::Posted;
    Post(n);
    return true;
}

void EventLoop::Post(Notification n) {
    n.sequence = nextSequence_++;
    queue_.push_back(n);
    // While a pump runs nobody waits on the descriptor; the pump signals what
    // it leaves queued when it returns.
    if (pumpDepth_ == 0) SignalWake();
}

void EventLoop::SignalWake() {
    if (wakeSignalled_) return;
    wake_.Signal();
    wakeSignalled_ = true;
}

void EventLoop::ClearWakeIfIdle() {
    if (!wakeSignalled_ || !queue_.empty()) return;
    if (tlsQuit.posted.load(std::memory_order_acquire)) return;  // stays readable for the quit
    wake_.Clear();
    wakeSignalled_ = false;
    // A quit request from a signal handler between the check and the read.
    if (tlsQuit.posted.load(std::memory_order_acquire)) {
        wake_.Signal();
        wakeSignalled_ = true;
    }
}

// ---- timers ----------------------------------------------------------------

uint32_t EventLoop::FindWindowTimer(const SocketWindow* window, uintptr_t id) const {
    for (uint32_t t = window->firstTimer; t != kNoTimer; t = timers_[t].nextInWindow) {
        if (timers_[t].id == id) return t;
    }
    return kNoTimer;
}

void EventLoop::UnlinkWindowTimer(SocketWindow* window, uint32_t timer) {
    uint32_t* link = &window->firstTimer;
    while (*link != kNoTimer && *link != timer) link = &timers_[*link].nextInWindow;
    if (*link == timer) *link = timers_[timer].nextInWindow;
}

void EventLoop::ArmTimer(int64_t deadline) {
    itimerspec when{};
    when.it_value.tv_sec = deadline / 1000000000;
    when.it_value.tv_nsec = deadline % 1000000000;
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr);
    armedDeadline_ = deadline;
    ++timerArmCount_;
}

void EventLoop::DisarmIfNoTimers() {
    // With no timer left the timerfd must not wake the loop (and make its
    // descriptor readable) for one that is gone.
    if (!timers_.Empty() || armedDeadline_ == INT64_MAX) return;
    itimerspec none{};
    timerfd_settime(timer_, 0, &none, nullptr);
    armedDeadline_ = INT64_MAX;
}

void EventLoop::ScheduleTimer(uint32_t timer, int64_t deadline) {
    timers_.Schedule(timer, deadline);
    // The timerfd only ever needs to move earlier here: a deadline that moved
    // later is found when the armed time comes and the timerfd is set anew.
    if (deadline < armedDeadline_) ArmTimer(deadline);
}

uintptr_t EventLoop::SetWindowTimer(SocketWindow* window, uintptr_t id, uint32_t periodMs) {
    if (!Owns(window)) return 0;
    if (periodMs < kMinimumPeriodMs) periodMs = kMinimumPeriodMs;
    if (periodMs > kMaximumPeriodMs) periodMs = kMaximumPeriodMs;
    uint32_t t = FindWindowTimer(window, id);
    if (t == kNoTimer) {
        t = timers_.Allocate();
        TimerRecord& r = timers_[t];
        r.window = window;
        r.id = id;
        r.nextInWindow = window->firstTimer;
        window->firstTimer = t;
    } else {
        // Restarting replaces the timer: a tick of the old one still queued is dropped.
        TimerRecord& r = timers_[t];
        ++r.generation;
        r.tickQueued = false;
    }
    timers_[t].periodMs = periodMs;
    ScheduleTimer(t, MonotonicNanoseconds() + static_cast<int64_t>(periodMs) * kNanosecondsPerMs);
    return id != 0 ? id : 1;
}

bool EventLoop::KillWindowTimer(SocketWindow* window, uintptr_t id) {
    if (!Owns(window)) return false;
    const uint32_t t = FindWindowTimer(window, id);
    if (t == kNoTimer) return false;
    UnlinkWindowTimer(window, t);
    timers_.Release(t);
    DisarmIfNoTimers();
    return true;
}

void EventLoop::FireTimer(uint32_t timer, int64_t now) {
    TimerRecord& r = timers_[timer];
    if (r.window == nullptr) {
        // A loop-internal one-shot timer.
        const TimerRecord copy = r;
        timers_.Release(timer);
        OnAcceptRetry(copy);
        return;
    }
    if (!r.tickQueued) {
        Notification n;
        n.window = r.window;
        n.windowGeneration = r.window->generation;
        n.message = WM_TIMER;
        n.wParam = r.id;
        n.lParam = 0;
        n.source = NotificationSource::Timer;
        n.timer = timer;
        n.sourceGeneration = r.generation;
        r.tickQueued = true;
        Post(n);
    }
    // The next tick counts from now, so a late pump gets one tick, not a burst.
    timers_.Schedule(timer, now + static_cast<int64_t>(r.periodMs) * kNanosecondsPerMs);
}

void EventLoop::CollectTimers() {
    uint64_t expirations = 0;
    (void)!read(timer_, &expirations, sizeof expirations);
    armedDeadline_ = INT64_MAX;
    const int64_t now = MonotonicNanoseconds();
    while (!timers_.Empty() && timers_.EarliestDeadline() <= now) {
        FireTimer(timers_.Earliest(), now);
    }
    if (!timers_.Empty()) ArmTimer(timers_.EarliestDeadline());
}

// ---- collecting and dispatching ----------------------------------------------

void EventLoop::Collect(int timeoutMs) {
    epoll_event events[kEventsPerWait];
    const int n = epoll_wait(epoll_, events, kEventsPerWait, timeoutMs);
    bool timerDue = false;
    bool remoteDue = false;
    for (int i = 0; i < n; ++i) {
        const uint64_t token = events[i].data.u64;
        if (token == kWakeToken) continue;
        if (token == kTimerToken) {
            timerDue = true;
            continue;
        }
        if (token == kRemoteToken) {
            remoteDue = true;
            continue;
        }
        OnSocketEvent(static_cast<SOCKET>(token & 0xFFFFFFFFu), static_cast<uint32_t>(token >> 32),
                      events[i].events);
    }
    if (timerDue) CollectTimers();
    if (remoteDue) CollectRemote();
}

void EventLoop::CollectRemote() {
    std::vector<RemotePosts::Work> batch;
    remote_->TakeInto(batch);
    for (RemotePosts::Work& work : batch) {
        remoteWork_.push_back(std::move(work));
        Notification n;
        n.source = NotificationSource::Remote;
        Post(n);
    }
}

bool EventLoop::Deliver(const Notification& n) {
    if (n.source == NotificationSource::Remote) {
        // The queue holds one notification per piece of work, in the same
        // order, so the front one is this notification's.
        const RemotePosts::Work work = std::move(remoteWork_.front());
        remoteWork_.pop_front();
        if (work) work();
        return true;
    }
    if (n.source == NotificationSource::Socket) {
        SocketRegistration* r = Find(n.socket);
        if (r == nullptr || r->generation != n.sourceGeneration) return false;
        NoteDelivered(n);
    } else if (n.source == NotificationSource::Timer) {
        TimerRecord& t = timers_[n.timer];
        if (!t.inUse || t.generation != n.sourceGeneration) return false;
        t.tickQueued = false;
    }
    SocketWindow* w = n.window;
    if (!w->alive || w->generation != n.windowGeneration) return false;
    w->target->WindowProc(n.message, n.wParam, n.lParam);
    return true;
}

int32_t EventLoop::DispatchPass() {
    // Only what was queued when the pass began: what handlers queue meanwhile,
    // and what a nested pump takes away, is left to the next pass.
    const uint64_t end = nextSequence_;
    int32_t count = 0;
    while (!queue_.empty() && queue_.front().sequence < end) {
        const Notification n = queue_.front();
        queue_.pop_front();
        if (Deliver(n)) ++count;
    }
    return count;
}

int32_t EventLoop::Pump(int32_t timeoutMs) {
    // Also when a handler throws: the depth and the descriptor stay right.
    struct Depth {
        EventLoop* loop;
        explicit Depth(EventLoop* l) : loop(l) { ++loop->pumpDepth_; }
        ~Depth() {
            --loop->pumpDepth_;
            if (loop->queue_.empty()) {
                loop->ClearWakeIfIdle();
            } else if (loop->pumpDepth_ == 0) {
                loop->SignalWake();  // left for the next pass: the descriptor stays readable
            }
        }
    } depth(this);
    return PumpOnce(timeoutMs);
}

int32_t EventLoop::PumpOnce(int32_t timeoutMs) {
    if (tlsQuit.posted.exchange(false, std::memory_order_acq_rel)) {
        wakeSignalled_ = true;  // the quit's wake is read once the queue is idle
        return -1;
    }
    Collect(0);
    if (queue_.empty() && timeoutMs != 0) {
        ClearWakeIfIdle();  // or the wait below would return at once
        const int64_t deadline =
            timeoutMs < 0
                ? INT64_MAX
                : MonotonicNanoseconds() + static_cast<int64_t>(timeoutMs) * kNanosecondsPerMs;
        while (queue_.empty() && !tlsQuit.posted.load(std::memory_order_acquire)) {
            int wait = -1;
            if (deadline != INT64_MAX) {
                const int64_t left = deadline - MonotonicNanoseconds();
                if (left <= 0) break;
                wait = static_cast<int>((left + kNanosecondsPerMs - 1) / kNanosecondsPerMs);
            }
            Collect(wait);
        }
    }
    if (tlsQuit.posted.exchange(false, std::memory_order_acq_rel)) {
        wakeSignalled_ = true;
        return -1;
    }
    return DispatchPass();
}

}  // namespace ovt::platform
