// Socket windows: the targets of socket readiness, timers and posted messages.
//
// A socket window belongs to the message loop of the thread that created it.
// Everything it receives is queued on that loop and delivered, one message at
// a time and in order, to its target's WindowProc when the thread pumps the
// loop (ovt/message_loop.h).
//
// Readiness of a socket selected with WSAAsyncSelect arrives as the message
// chosen there, with the event in the low word of lParam and a Windows Sockets
// error number in the high word:
//   - FD_READ while received data is unread. After one is delivered, the next
//     comes once the socket's next SocketRecv has shown that data may remain
//     (it filled the buffer it was given), or when new data arrives.
//   - FD_WRITE once when a connected socket is selected for it, and again only
//     after a SocketSend or SocketSendv was refused for lack of buffer space
//     and space has freed.
//   - FD_ACCEPT while a connection waits. After one is delivered, the next is
//     enabled by the next SocketAccept; when accepting fails for lack of
//     descriptors or memory it comes again after a short pause.
//   - FD_CONNECT when a connection started by SocketConnect completes.
//   - FD_CLOSE once, after the peer's close has been seen and every byte that
//     came before it was offered through FD_READ.
// Timers are identified by window and identifier, repeat at their period until
// killed, and arrive as WM_TIMER with the identifier in wParam.
// Once a window is destroyed nothing more reaches its target, including what
// was already queued for it.
#pragma once

#include <cstdint>

#include "ovt/types.h"

namespace ovt::platform {

constexpr uint32_t FD_READ = 1, FD_WRITE = 2, FD_OOB = 4, FD_ACCEPT = 8, FD_CONNECT = 16,
                   FD_CLOSE = 32;
constexpr uint32_t WM_TIMER = 275;
constexpr uint32_t WM_USER = 1024;
constexpr uint32_t WM_SOCKET_NOTIFY = WM_USER + 1;  // lParam: low word event, high word error

inline constexpr uint32_t WSAGETSELECTEVENT(intptr_t lParam) {
    return lParam & 0xFFFF;
}
inline constexpr uint32_t WSAGETSELECTERROR(intptr_t lParam) {
    return (lParam >> 16) & 0xFFFF;
}
inline constexpr intptr_t WSAMAKESELECTREPLY(uint32_t event, uint32_t error) {
    return static_cast<intptr_t>((error << 16) | (event & 0xFFFF));
}

// What a socket window delivers to.
class WindowTarget {
  public:
    virtual intptr_t WindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;

  protected:
    ~WindowTarget() = default;
};

struct SocketWindow;  // opaque
using HWND = SocketWindow*;

// Registers a window with the calling thread's loop; null when that fails.
HWND CreateSocketWindow(WindowTarget* target);
// Nothing is delivered to the window afterwards: its queued messages and its
// timers are dropped. Must be called on the window's thread.
void DestroySocketWindow(HWND window);

// Selects `events` of socket `s` to be posted to `window` as `message`, replacing
// an earlier selection (notifications of which that are still queued are
// dropped); events 0 cancels the selection. The socket is made non-blocking.
// Returns 0, or SOCKET_ERROR with WSAEINVAL (no such window, or a window of
// another thread) or WSAENOTSOCK.
int WSAAsyncSelect(SOCKET s, HWND window, uint32_t message, uint32_t events);

// Starts or restarts the window's timer `id`; a period of 0 counts as 10 ms and
// a period is at most 0x7FFFFFFF ms. Returns non-zero on success.
uintptr_t SetTimer(HWND window, uintptr_t id, uint32_t periodMs);
// Stops the timer; a tick of it that is still queued is dropped. False when the
// window has no such timer.
bool KillTimer(HWND window, uintptr_t id);

// Queues any message for the window; false when the window does not exist.
bool PostMessage(HWND window, uint32_t message, uintptr_t wParam, intptr_t lParam);

}  // namespace ovt::platform
