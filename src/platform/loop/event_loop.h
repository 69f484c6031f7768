// The message loop of one thread, on epoll. Each thread has its own (with
// its sockets, timers and queue) and nothing in it is shared: a server and
// its sockets use the loop of the thread that made them.
//
// The epoll set holds every selected socket (edge-triggered, registered once
// for input, output and peer close), one timerfd for all timers of the loop and
// one eventfd that is signalled while the notification queue is not empty or a
// quit request is pending, so the epoll descriptor itself is readable while the
// loop has work; and the eventfd of the work other threads post (RemoteHandle). Readiness, timer
// expiry and posted work become notifications in one FIFO queue; a pump pass dispatches what was
// queued when it began, one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "ovt/types.h"
#include "platform/loop/remote_posts.h"
#include "platform/loop/socket_window.h"
#include "platform/loop/timer_table.h"
#include "platform/loop/wake_signal.h"
#include "platform/system/system_time.h"

namespace ovt::platform {

class EventLoop;

struct SocketWindow {
    WindowTarget* target = nullptr;
    EventLoop* loop = nullptr;
    uint32_t generation = 0;  // changes when the window is destroyed
    uint32_t firstTimer = kNoTimer;
    bool alive = false;
};

// Remote: the next piece of work other threads posted (the window is null).
enum class NotificationSource : uint8_t { Posted, Socket, Timer, Remote };

struct Notification {
    uint64_t sequence = 0;
    SocketWindow* window = nullptr;
    uint32_t windowGeneration = 0;
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    NotificationSource source = NotificationSource::Posted;
    int32_t socket = -1;            // Socket: the descriptor
    uint32_t timer = kNoTimer;      // Timer: the timer record
    uint32_t sourceGeneration = 0;  // the socket registration or the timer it came from
};

// What the loop knows of one selected socket; indexed by descriptor.
struct SocketRegistration {
    SocketWindow* window = nullptr;
    uint32_t windowGeneration = 0;
    uint32_t generation = 0;  // changes at every selection and when it ends
    uint32_t message = 0;
    uint16_t lostError = 0;  // the WSA error of a connection found already lost
    uint8_t events = 0;
    uint8_t closeState = 0;  // kCloseNone, kCloseQueued, kCloseDelivered
    bool active : 1 = false;
    bool listening : 1 = false;
    bool connected : 1 = false;
    bool connecting : 1 = false;
    bool readReady : 1 = false;    // input may be waiting
    bool readEnabled : 1 = false;  // the last FD_READ was answered by a recv
    bool readQueued : 1 = false;
    bool writeWanted : 1 = false;  // post FD_WRITE at the next output edge
    bool writeQueued : 1 = false;
    bool acceptReady : 1 = false;
    bool acceptEnabled : 1 = false;
    bool acceptQueued : 1 = false;
    bool acceptRetrying : 1 = false;
    bool peerClosed : 1 = false;
    // The connection was reset or failed (an error was seen): its close is
    // posted even while the owner is not reading.
    bool connectionLost : 1 = false;
    // Made by SocketAccept: a connected, non-blocking stream socket, so that
    // selecting it needs no system call to find out what it is.
    bool acceptedStream : 1 = false;
};

constexpr uint8_t kCloseNone = 0, kCloseQueued = 1, kCloseDelivered = 2;

class EventLoop {
  public:
    // The calling thread's loop, made on first use; null when it cannot be made.
    static EventLoop* Current();
    // The calling thread's loop when it has one.
    static EventLoop* CurrentIfAny();

    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;
    ~EventLoop();

    int Descriptor() const { return epoll_; }
    size_t LiveWindows() const { return liveWindows_; }

    // Windows.
    SocketWindow* CreateWindow(WindowTarget* target);
    void DestroyWindow(SocketWindow* window);
    bool Owns(const SocketWindow* window) const {
        return window != nullptr && window->alive && window->loop == this;
    }
    bool PostToWindow(SocketWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam);

    // The way in for other threads: what they Post runs on this loop's
    // thread, in order. Made with the loop.
    RemotePostsRef RemoteHandle();

    // Window timers.
    uintptr_t SetWindowTimer(SocketWindow* window, uintptr_t id, uint32_t periodMs);
    bool KillWindowTimer(SocketWindow* window, uintptr_t id);

    // Sockets (socket_readiness.cpp). The After* calls report what a socket
    // function saw; `err` is the errno of a failed call.
    int Select(SOCKET s, SocketWindow* window, uint32_t message, uint32_t events);
    // `closing`: the descriptor is about to be closed, which takes it out of
    // the epoll set by itself.
    void Forget(SOCKET s, bool closing = false);
    // A socket that SocketAccept has just made.
    void NoteAcceptedStream(SOCKET s);
    void AfterRecv(SOCKET s, int len, int flags, int result, int err);
    void AfterSendRefused(SOCKET s);
    void AfterAccept(SOCKET s, bool accepted, int err);
    void AfterListen(SOCKET s);
    void AfterConnect(SOCKET s, int result, int err);

    // Pumping (event_loop.cpp; message_loop.cpp holds the public functions over it).
    int32_t Pump(int32_t timeoutMs);

    // For tests of the loop itself.
    size_t QueuedCount() const { return queue_.size(); }
    size_t ScheduledTimerCount() const { return timers_.ScheduledCount(); }
    size_t TimerRecordCapacity() const { return timers_.Capacity(); }
    int64_t ArmedDeadline() const { return armedDeadline_; }
    uint64_t TimerArmCount() const { return timerArmCount_; }

  private:
    EventLoop() = default;
    bool Open();
    bool OpenRemotePosts();

    void Post(Notification n);
    void SignalWake();
    void ClearWakeIfIdle();
    int32_t PumpOnce(int32_t timeoutMs);
    void Collect(int timeoutMs);
    void CollectRemote();
    void CollectTimers();
    void ArmTimer(int64_t deadline);
    void DisarmIfNoTimers();
    void ScheduleTimer(uint32_t timer, int64_t deadline);
    void FireTimer(uint32_t timer, int64_t now);
    uint32_t FindWindowTimer(const SocketWindow* window, uintptr_t id) const;
    void UnlinkWindowTimer(SocketWindow* window, uint32_t timer);
    int32_t DispatchPass();
    bool Deliver(const Notification& n);

    // Socket state (socket_readiness.cpp).
    SocketRegistration* Find(SOCKET s);
    void OnSocketEvent(SOCKET s, uint32_t generation, uint32_t events);
    void OnAcceptRetry(const TimerRecord& timer);
    void PostSocketEvent(SOCKET s, SocketRegistration& r, uint32_t event, uint32_t error);
    void MaybePostRead(SOCKET s, SocketRegistration& r);
    void MaybePostAccept(SOCKET s, SocketRegistration& r);
    void PostClose(SOCKET s, SocketRegistration& r, uint32_t error);
    void CheckPeerClose(SOCKET s, SocketRegistration& r);
    void NoteDelivered(const Notification& n);
    bool Watch(SOCKET s, const SocketRegistration& r, bool modify);

    int epoll_ = -1;
    WakeSignal wake_;
    int timer_ = -1;              // timerfd
    bool wakeSignalled_ = false;  // the eventfd holds a count
    int pumpDepth_ = 0;           // pumps running on this thread (nested ones count)

    std::deque<Notification> queue_;
    uint64_t nextSequence_ = 1;

    std::deque<SocketWindow> windows_;  // stable addresses; records are reused
    std::vector<SocketWindow*> freeWindows_;
    size_t liveWindows_ = 0;

    TimerTable timers_;
    int64_t armedDeadline_ = INT64_MAX;  // what the timerfd is set to
    uint64_t timerArmCount_ = 0;

    std::vector<SocketRegistration> sockets_;

    RemotePostsRef remote_;
    // Taken from remote_, one Remote notification queued for each.
    std::deque<RemotePosts::Work> remoteWork_;
};

// A thread's pending quit request. Plain atomics in static thread storage, so
// that PostQuitMessage may set it from a signal handler running on the thread.
struct QuitRequest {
    std::atomic<bool> posted{false};
    std::atomic<int32_t> exitCode{0};
    std::atomic<int> wakeDescriptor{-1};  // the loop's eventfd once the loop exists
};
QuitRequest& ThreadQuitRequest();

}  // namespace ovt::platform
