/*
 * Reads the PROXY header of a newly accepted connection and reports the outcome to the owner.
 * Watch starts the notifications and the time limit; each read notification then runs ReadHeader,
 * which gathers bytes in header_ and parses all of them again from the start. Complete and Fail
 * are the two ways out. Both stop the timer and clear handle before they call the owner, since
 * that call may destroy the object, so nothing may follow them.
 */
#include "server/proxy_admission.h"

#include <algorithm>
#include <new>

#include "platform/loop/socket_window.h"
#include "platform/sockets/socket_api.h"

namespace ovt::server {

namespace {

constexpr uint32_t kTimeoutTimer = 1;

}  // namespace

ProxyAdmission::ProxyAdmission(ProxyAdmissionOwner* owner, std::string peer, uint16_t peerPort)
    : owner_(owner), peer_(std::move(peer)), peerPort_(peerPort) {}

void ProxyAdmission::Watch(SOCKET client) {
    using namespace platform;
    WSAAsyncSelect(client, window(), WM_SOCKET_NOTIFY, FD_READ | FD_CLOSE);
    StartTimer(kHeaderTimeoutMs, kTimeoutTimer);
    handle = client;
}

void ProxyAdmission::OnRead(int32_t) {
    try {
        ReadHeader();
    } catch (const std::bad_alloc&) {
        // No memory for this client's header: it is closed, and the server goes on.
        Fail("out of memory");
    }
}

void ProxyAdmission::ReadHeader() {
    using namespace platform;
    using net::proxy::ProxyParseStatus;
    const size_t have = header_.size();
    const size_t room = std::min(kPeekBytes, net::proxy::kMaxBinaryHeaderBytes - have);
    // The longest header allowed has been consumed and the parser still wants more; a receive of 0
    // bytes would look like a close.
    if (room == 0) return Fail("header too long");
    header_.resize(have + room);
    const int peeked = SocketRecv(handle, header_.data() + have, static_cast<int>(room), MSG_PEEK);
    if (peeked <= 0) {
        header_.resize(have);
        if (peeked == 0) return Fail("closed before the header");
        // A notification can come with nothing left to read; the next one tries again.
        if (WSAGetLastError() == WSAEWOULDBLOCK) return;
        return Fail("receive failed");
    }
    header_.resize(have + static_cast<size_t>(peeked));

    const net::proxy::ProxyHeader header =
        net::proxy::ParseProxyHeader(header_.data(), header_.size());
    if (header.status == ProxyParseStatus::kInvalid) return Fail(header.error);
    // Consume what belongs to the header: all of it while more is needed,
    // else up to the header's end.
    const size_t take = header.status == ProxyParseStatus::kComplete ? header.length - have
                                                                     : static_cast<size_t>(peeked);
    // The length counts from the first header byte, so earlier reads are subtracted: with 4096
    // bytes consumed and a length of 4200, 104 are taken.
    const int taken = SocketRecv(handle, header_.data() + have, static_cast<int>(take), 0);
    // These bytes were just peeked, so a smaller count means the socket failed.
    if (taken != static_cast<int>(take)) return Fail("receive failed");
    header_.resize(have + take);
    if (header.status == ProxyParseStatus::kComplete) Complete(header);
}

void ProxyAdmission::OnClose(int32_t) {
    Fail("closed before the header");
}

void ProxyAdmission::OnTimer(uint32_t id) {
    if (id == kTimeoutTimer) Fail("no header in time");
}

void ProxyAdmission::Fail(const char* why) {
    StopTimer(kTimeoutTimer);
    platform::SocketClose(handle);
    handle = platform::INVALID_SOCKET;
    owner_->AdmissionFailed(this, why);  // may destroy this object
}

void ProxyAdmission::Complete(const net::proxy::ProxyHeader& header) {
    using namespace platform;
    // Any other command keeps the address and port of the connection itself.
    const bool proxied = header.command == net::proxy::ProxyCommand::kProxy;
    // Copies: this object may be gone before the owner is done with them.
    const std::string address = proxied ? header.source.Unmapped().ToString() : peer_;
    const uint16_t port = proxied ? header.source_port : peerPort_;
    StopTimer(kTimeoutTimer);
    const SOCKET client = handle;
    handle = INVALID_SOCKET;
    // Ends notifications to this window, so that later data reaches only the session's window,
    // which AdmitClient selects.
    WSAAsyncSelect(client, window(), 0, 0);
    owner_->HeaderReceived(this, client, address, port, !proxied);  // may destroy this
}

}  // namespace ovt::server
