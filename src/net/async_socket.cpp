#include "net/async_socket.h"

namespace ovt::net {

namespace {
constexpr WORD kRequestedVersion = 2;  // Windows Sockets 2.0
}

AsyncSocket::AsyncSocket() {
    // What the start reports is not kept: nothing reads it, and every socket
    // would carry it.
    platform::WSADATA startupData{};
    platform::WSAStartup(kRequestedVersion, &startupData);  // a failure shows in later calls
    window_ = platform::CreateSocketWindow(this);
}

AsyncSocket::~AsyncSocket() {
    // The window goes first, and with it every queued notification and timer.
    if (window_ != nullptr) {
        platform::DestroySocketWindow(window_);
        window_ = nullptr;
    }
    if (handle != platform::INVALID_SOCKET) {
        platform::SocketClose(handle);
        handle = platform::INVALID_SOCKET;
    }
    platform::WSACleanup();
}

void AsyncSocket::OnRead(int32_t) {}
void AsyncSocket::OnWrite(int32_t) {}
void AsyncSocket::OnAccept(int32_t) {}
void AsyncSocket::OnConnect(int32_t) {}
void AsyncSocket::OnClose(int32_t) {}
void AsyncSocket::OnTimer(uint32_t) {}

uintptr_t AsyncSocket::StartTimer(uint32_t periodMs, uint32_t id) {
    return platform::SetTimer(window_, id, periodMs);
}

bool AsyncSocket::StopTimer(uint32_t id) {
    return platform::KillTimer(window_, id);
}

intptr_t AsyncSocket::WindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (message == platform::WM_SOCKET_NOTIFY) {
        const auto error = static_cast<int32_t>(platform::WSAGETSELECTERROR(lParam));
        switch (platform::WSAGETSELECTEVENT(lParam)) {
            case platform::FD_READ:
                OnRead(error);
                break;
            case platform::FD_WRITE:
                OnWrite(error);
                break;
            case platform::FD_ACCEPT:
                OnAccept(error);
                break;
            case platform::FD_CONNECT:
                OnConnect(error);
                break;
            case platform::FD_CLOSE:
                OnClose(error);
                break;
            default:
                break;  // not an event of ours
        }
        return 1;
    }
    if (message == platform::WM_TIMER) {
        OnTimer(static_cast<uint32_t>(wParam));
        return 1;
    }
    return 0;
}

}  // namespace ovt::net
