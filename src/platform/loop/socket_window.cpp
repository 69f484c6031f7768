/*
 * Thin wrappers that hand window calls to an event loop. Selections, timers and posted messages
 * first go through LoopOnThisThread, which yields a loop just for a live window of the calling
 * thread; without one they fail through their return value, except that a selection can still be
 * cancelled. Creation uses the calling thread's loop, while destruction follows the window's own
 * loop pointer.
 */
#include "platform/loop/socket_window.h"

#include "platform/loop/event_loop.h"
#include "platform/sockets/socket_api.h"

namespace ovt::platform {

namespace {

// The window's loop when it is the calling thread's: windows, timers and
// selections are only touched on their own thread.
EventLoop* LoopOnThisThread(HWND window) {
    if (window == nullptr || !window->alive) return nullptr;
    EventLoop* loop = EventLoop::CurrentIfAny();
    return loop != nullptr && window->loop == loop ? loop : nullptr;
}

}  // namespace

HWND CreateSocketWindow(WindowTarget* target) {
    EventLoop* loop = EventLoop::Current();
    return loop != nullptr ? loop->CreateWindow(target) : nullptr;
}

void DestroySocketWindow(HWND window) {
    if (window == nullptr || !window->alive) return;
    window->loop->DestroyWindow(window);
}

int WSAAsyncSelect(SOCKET s, HWND window, uint32_t message, uint32_t events) {
    EventLoop* loop = LoopOnThisThread(window);
    if (loop == nullptr) {
        // Cancelling needs no window; the thread's loop knows the socket.
        EventLoop* own = EventLoop::CurrentIfAny();
        // A destroyed window or one of another thread lands here too, so the cancellation goes to
        // the calling thread's loop, whichever loop the window belonged to.
        if (events == 0 && own != nullptr) return own->Select(s, nullptr, message, 0);
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    return loop->Select(s, window, message, events);
}

uintptr_t SetTimer(HWND window, uintptr_t id, uint32_t periodMs) {
    EventLoop* loop = LoopOnThisThread(window);
    return loop != nullptr ? loop->SetWindowTimer(window, id, periodMs) : 0;
}

bool KillTimer(HWND window, uintptr_t id) {
    EventLoop* loop = LoopOnThisThread(window);
    return loop != nullptr && loop->KillWindowTimer(window, id);
}

bool PostMessage(HWND window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    EventLoop* loop = LoopOnThisThread(window);
    return loop != nullptr && loop->PostToWindow(window, message, wParam, lParam);
}

}  // namespace ovt::platform
