// The base of every socket of the component: one socket handle and one socket
// window that turns its notifications into calls of six handlers.
//
// The owner creates or accepts a socket, stores it in `handle` and selects the
// events it wants for message WM_SOCKET_NOTIFY on window(). Every handler runs
// on the thread that made the object, when that thread pumps its message loop;
// nothing reaches a handler once destruction has begun.
#pragma once

#include <cstdint>

#include "platform/loop/socket_window.h"
#include "platform/sockets/socket_api.h"

namespace ovt::net {

class AsyncSocket : protected platform::WindowTarget {
  private:
    platform::HWND window_ = nullptr;  // null when the window could not be made

  public:
    AsyncSocket();           // starts Windows Sockets and makes the window
    virtual ~AsyncSocket();  // destroys the window, closes the handle, balances the start

    AsyncSocket(const AsyncSocket&) = delete;
    AsyncSocket& operator=(const AsyncSocket&) = delete;

    // Each receives the Windows Sockets error of its notification (0 for none)
    // and does nothing here.
    virtual void OnRead(int32_t error);     // FD_READ
    virtual void OnWrite(int32_t error);    // FD_WRITE
    virtual void OnAccept(int32_t error);   // FD_ACCEPT
    virtual void OnConnect(int32_t error);  // FD_CONNECT
    virtual void OnClose(int32_t error);    // FD_CLOSE
    virtual void OnTimer(uint32_t id);      // WM_TIMER, with the timer's identifier

    // A repeating timer of this socket's window; restarting an identifier
    // replaces its timer. StartTimer is non-zero on success.
    uintptr_t StartTimer(uint32_t periodMs, uint32_t id);
    bool StopTimer(uint32_t id);

    platform::HWND window() const { return window_; }

    SOCKET handle = platform::INVALID_SOCKET;  // the owner stores the socket here

  protected:
    // WM_SOCKET_NOTIFY: the handler of the event in the low word of lParam with
    // the error in its high word (an unknown event calls none); WM_TIMER:
    // OnTimer(wParam). Both return 1; any other message returns 0.
    intptr_t WindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
};

}  // namespace ovt::net
