#include "server/proxy_admission.h"

#include <algorithm>

#include "platform/loop/socket_window.h"
#include "platform/sockets/socket_api.h"

namespace ovt::server {

namespace {

constexpr uint32_t kTimeoutTimer = 1;
// Bytes looked at in one read: a text header fits many times over; the
// longest binary one takes several reads.
constexpr size_t kPeekBytes = 4096;

}  // namespace

ProxyAdmission::ProxyAdmission(ProxyAdmissionOwner* owner, SOCKET client, std::string peer,
                               uint16_t peerPort)
    : owner_(owner), peer_(std::move(peer)), peerPort_(peerPort) {
    using namespace platform;
    handle = client;
    WSAAsyncSelect(client, window(), WM_SOCKET_NOTIFY, FD_READ | FD_CLOSE);
    StartTimer(kHeaderTimeoutMs, kTimeoutTimer);
}

void ProxyAdmission::OnRead(int32_t) {
    using namespace platform;
    using net::proxy::ProxyParseStatus;
    const size_t have = header_.size();
    const size_t room = std::min(kPeekBytes, net::proxy::kMaxBinaryHeaderBytes - have);
    if (room == 0) return Fail("header too long");
    header_.resize(have + room);
    const int peeked = SocketRecv(handle, header_.data() + have, static_cast<int>(room), MSG_PEEK);
    if (peeked <= 0) {
        header_.resize(have);
        if (peeked == 0) return Fail("closed before the header");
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
    const int taken = SocketRecv(handle, header_.data() + have, static_cast<int>(take), 0);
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
    StopTimer(kTimeoutTimer);
    const SOCKET client = handle;
    handle = INVALID_SOCKET;
    WSAAsyncSelect(client, window(), 0, 0);
    if (header.command == net::proxy::ProxyCommand::kProxy) {
        const std::string address = header.source.Unmapped().ToString();
        owner_->HeaderReceived(this, client, address, header.source_port);  // may destroy this
    } else {
        const std::string peer = peer_;
        owner_->HeaderReceived(this, client, peer, peerPort_);  // may destroy this
    }
}

}  // namespace ovt::server
