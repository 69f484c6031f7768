// Admitting a client: accept, the balancer's header when one is required,
// the connection limits, the new user, Connecting, adoption, the greeting
// (composed by the session, or the host's reply in its place), Connected.
//
// With ProxyProtocol on, a client counts only once its header has come: until
// then it is no user, raises no event and is sent nothing, and a peer outside
// the trusted networks is closed at once.
#include <new>
#include <string>

#include "objects/smtp_user.h"
#include "ovt/text.h"
#include "platform/loop/socket_window.h"
#include "platform/sockets/socket_api.h"
#include "server/smtp_server.h"
#include "server/smtp_users.h"
#include "server/user_server_link.h"
#include "smtp/host_reply.h"
#include "smtp/text_conversions.h"

namespace ovt::server {

namespace {

// A client that is not admitted gets `reply` and is closed at once. The
// socket is fresh and the reply short: the send takes all of it. What the
// client already sent is read first, so that the close does not reset the
// connection and drop the reply. A client of an implicit TLS listener
// expects a handshake, not plain text: it is only closed.
void TurnAway(SOCKET client, const std::string& reply, bool implicitTls) {
    using namespace platform;
    if (implicitTls) {
        SocketClose(client);
        return;
    }
    SocketSend(client, reply.data(), static_cast<int>(reply.size()), 0);
    SocketShutdownSend(client);
    char discard[4096];
    for (int i = 0; i < 16 && SocketRecv(client, discard, sizeof discard, 0) > 0; ++i) {
    }
    SocketClose(client);
}

}  // namespace

void SmtpServer::AcceptClient(int32_t, net::ListenSocket* socket) {
    // One notification takes what waits in the backlog, up to a bound, so
    // that a burst of connections cannot keep the sessions waiting; what is
    // left brings a further notification.
    const auto alive = liveness();
    for (int taken = 0; taken < kAcceptsPerNotification; ++taken) {
        if (!AcceptOneClient(socket)) return;
        // The host may have let the server go, or stopped it, inside an event.
        if (!alive.alive() || !started_ || listen_.get() != socket) return;
    }
}

bool SmtpServer::AcceptOneClient(net::ListenSocket* socket) {
    using namespace platform;
    std::string peer;
    uint16_t port = 0;
    SOCKET client = SocketAcceptPeer(socket->handle, &peer, &port);
    if (client == INVALID_SOCKET) {
        // Nothing waits any more; a client that went away before it was taken
        // is no user and raises no event, and the next may still wait.
        return WSAGetLastError() != WSAEWOULDBLOCK;
    }
    // Replies leave as they are made: the replies of one read already go in
    // one send, and what is written apart (a TLS handshake's last records and
    // the reply after them, a reply and close_notify) must not wait for the
    // client's delayed acknowledgement.
    SocketSetNoDelay(client);
    AcceptedClient(client, peer, port);
    return true;
}

void SmtpServer::AcceptedClient(SOCKET client, const std::string& peer, uint16_t port) {
    using namespace platform;
    if (proxy_protocol() == 0) return AdmitClient(client, peer, port);
    if (!proxyTrusted_.Contains(peer)) {
        SocketClose(client);
        return;
    }
    ProxyAdmission* key = nullptr;
    try {
        auto admission =
            std::make_unique<ProxyAdmission>(static_cast<ProxyAdmissionOwner*>(this), peer, port);
        key = admission.get();
        admissions_.emplace(key, std::move(admission));
        key->Watch(client);
    } catch (const std::bad_alloc&) {
        // No memory for this client: it is closed, and the server goes on.
        // Watch takes the socket only as its last step.
        if (key != nullptr) admissions_.erase(key);
        SocketClose(client);
    }
}

void SmtpServer::HeaderReceived(ProxyAdmission* admission, SOCKET client,
                                const std::string& address, uint16_t port, bool local) {
    admissions_.erase(admission);
    AdmitClient(client, address, port, local);
}

void SmtpServer::AdmissionFailed(ProxyAdmission* admission, const char*) {
    admissions_.erase(admission);
}

void SmtpServer::AdmitClient(SOCKET client, const std::string& address, uint16_t port,
                             bool proxyLocal) {
    using namespace platform;
    const std::u16string peer = NarrowToWide(address);
    const LONG maxConnections = max_connections();
    const LONG maxPerAddress = max_connections_per_address();
    if ((maxConnections > 0 && users_->size() >= static_cast<size_t>(maxConnections)) ||
        (maxPerAddress > 0 && users_->CountFrom(peer) >= static_cast<size_t>(maxPerAddress))) {
        TurnAway(client,
                 std::string("421 ") + (enhanced_status_codes() ? "4.7.0 " : "") +
                     smtp::HostTextToBytes(my_hostname()) +
                     " Too many connections, try again later\r\n",
                 extended_.tlsMode == TlsImplicit);
        return;
    }

    objects::SmtpUser* user = nullptr;
    bool listed = false;
    try {
        user = new objects::SmtpUser();
        user->InternalAddRef();
        user->AttachToServer(this, liveness(), session_settings(),
                             std::make_unique<UserServerLink>(this, user));
        if (!address.empty()) user->hostname() = peer;
        user->session().peerAddress = peer;
        user->set_remote_port(port);
        user->set_proxy_local(proxyLocal);

        SmtpActions action = Allow;
        smtp::Session& session = user->session();
        session.BeginAdmission();
        session.OfferVerdict(smtp::VerdictEvent::Connecting);
        const bool alive = events::RaiseConnecting(event_source(), user->as_interface(), &action);
        // Disconnect inside Connecting refuses the client like Deny.
        const bool disconnected = session.EndAdmission();
        const bool admitted = alive && !disconnected && started_;
        const bool deferred = admitted && session.deferred();
        session.WithdrawOffer(admitted);
        // A host that stopped the server inside Connecting closed the listener this
        // client came from: it goes with the others of its backlog.
        if (!admitted || (action == Deny && !deferred)) {
            // A host that refuses with a reply of its own has it sent before the close.
            const std::string* reply = user->session().host_reply();
            if (alive && started_ && reply != nullptr) {
                TurnAway(client, smtp::FormatHostReply(*reply), extended_.tlsMode == TlsImplicit);
            } else {
                SocketClose(client);
            }
            user->InternalRelease();
            return;
        }
        net::Connection& connection = user->connection();
        connection.handle = client;
        // While the host's verdict is pending nothing is written: the write
        // notification, and with it the greeting, comes once it is Allow.
        WSAAsyncSelect(client, connection.window(), WM_SOCKET_NOTIFY,
                       deferred ? FD_READ | FD_CLOSE : FD_READ | FD_WRITE | FD_CLOSE);
        users_->Add(user->as_interface());  // takes over the reference
        listed = true;
        session.StartSessionTimer();
        if (deferred) {
            session.AwaitVerdict([this, user](smtp::Session&, SmtpActions verdict, bool timedOut) {
                return AdmitDeferred(user, verdict, timedOut);
            });
            return;
        }
        Welcome(user);
    } catch (const std::bad_alloc&) {
        // No memory for this client: it is closed (or refused), and the server
        // goes on serving the others.
        if (listed) {
            user->session().DropClient();
            return;
        }
        if (user == nullptr || user->connection().handle != client) SocketClose(client);
        if (user != nullptr) user->InternalRelease();
    }
}

void SmtpServer::Welcome(objects::SmtpUser* user) {
    // Implicit TLS: the greeting waits in the queue until the handshake is done.
    if (extended_.tlsMode == TlsImplicit) user->session().StartImplicitTls();
    user->session().QueueGreeting();  // the host's reply in Connecting, if any
    SmtpActions action = Allow;
    events::RaiseConnected(event_source(), user->as_interface(), &action);
}

bool SmtpServer::AdmitDeferred(objects::SmtpUser* user, SmtpActions verdict, bool timedOut) {
    using namespace platform;
    smtp::Session& session = user->session();
    net::Connection& connection = user->connection();
    if (verdict == Allow && !timedOut) {
        WSAAsyncSelect(connection.handle, connection.window(), WM_SOCKET_NOTIFY,
                       FD_READ | FD_WRITE | FD_CLOSE);
        const auto alive = liveness();
        Welcome(user);
        return alive.alive();
    }
    // Refused as a client refused at once is, with the host's reply if it
    // gave one; one the host never answered gets 421 and is a session that
    // ends (Disconnected), since the host did not see it go.
    std::string reply;
    if (timedOut) {
        reply = "421 4.3.0 " + smtp::HostTextToBytes(my_hostname()) +
                " No answer in time, try again later\r\n";
    } else if (const std::string* hostReply = session.host_reply()) {
        reply = smtp::FormatHostReply(*hostReply);
    }
    const SOCKET client = connection.handle;
    connection.handle = INVALID_SOCKET;
    WSAAsyncSelect(client, connection.window(), 0, 0);
    if (reply.empty()) {
        SocketClose(client);
    } else {
        TurnAway(client, reply, extended_.tlsMode == TlsImplicit);
    }
    connection.Abort();
    if (timedOut) {
        session.End();
    } else {
        users_->Remove(user->as_interface());
    }
    return false;
}

}  // namespace ovt::server
