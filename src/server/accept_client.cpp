// Admitting a client: accept, the new user, Connecting, adoption, the
// greeting (composed by the session), Connected.
#include <string>

#include "objects/smtp_user.h"
#include "ovt/text.h"
#include "platform/loop/socket_window.h"
#include "platform/sockets/socket_api.h"
#include "server/smtp_server.h"
#include "server/smtp_users.h"

namespace ovt::server {

void SmtpServer::AcceptClient(int32_t, net::ListenSocket* socket) {
    using namespace platform;
    std::string peer;
    SOCKET client = SocketAcceptIPv4(socket->handle, &peer);
    if (client == INVALID_SOCKET) return;  // the client went away: no user, no event

    auto* user = new objects::SmtpUser();
    user->InternalAddRef();
    user->AttachToServer(this);
    if (!peer.empty()) user->hostname() = NarrowToWide(peer);

    SmtpActions action = Allow;
    user->session().BeginAdmission();
    const bool alive = events::RaiseConnecting(event_source(), user->as_interface(), &action);
    // Disconnect inside Connecting refuses the client like Deny.
    const bool disconnected = user->session().EndAdmission();
    // A host that stopped the server inside Connecting closed the listener this
    // client came from: it goes with the others of its backlog.
    if (!alive || action == Deny || disconnected || !started_) {
        SocketClose(client);
        user->InternalRelease();
        return;
    }
    net::SessionSocket& connection = user->connection();
    connection.handle = client;
    WSAAsyncSelect(client, connection.window(), WM_SOCKET_NOTIFY, FD_READ | FD_WRITE | FD_CLOSE);
    users_->Add(user->as_interface());  // takes over the reference
    user->session().QueueGreeting();
    events::RaiseConnected(event_source(), user->as_interface(), &action);
}

}  // namespace ovt::server
