// A user's link to its server, for its session: the server's events raised
// with the user as their first argument, and the users collection.
#pragma once

#include "events/event_raise.h"
#include "smtp/server_link.h"

namespace ovt::objects {
class SmtpUser;
}

namespace ovt::server {

class SmtpServer;

class UserServerLink final : public smtp::ServerLink {
  public:
    // Nothing reaches `server` once it has been destroyed; `user` owns the
    // session that owns this link.
    UserServerLink(SmtpServer* server, objects::SmtpUser* user);

    bool Listed() override;
    void RemoveFromUsers() override;

    smtp::CommandEvent RaiseCommand(std::string_view line, Bstr& command) override;
    bool RaiseStateChange(SmtpUserStates newState, SmtpUserStates oldState) override;
    bool RaiseDisconnected() override;
    bool RaiseVerifyAddress(BSTR address, VARIANT* response) override;
    bool RaiseMailFrom(BSTR* address, SmtpActions* action) override;
    bool RaiseMailTo(BSTR* address, SmtpActions* action) override;
    bool RaiseMailStart() override;
    bool RaiseMailReset() override;
    bool RaiseMailReceived(SmtpActions* action) override;
    bool RaiseAuthenticate(BSTR username, BSTR password, SmtpAuthentications method,
                           SmtpActions* action) override;

  private:
    SmtpServer* server_;
    // The server's events, as every raise of this user names them.
    events::EventSource source_;
    ISmtpUser* user_;
};

}  // namespace ovt::server
