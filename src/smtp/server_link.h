// The session's link to its server: the events it raises to the host, and
// the server's users collection. Nothing else crosses: the session reads the
// server's settings from their shared block (smtp/session_settings.h), keeps
// its transaction and the host's reply itself, and learns whether the
// server still exists from the link's token without a call.
//
// Every Raise answers whether the server lived through the event; the
// session raises through Session::Raise, which also ends the command when
// the host disconnected the user inside the event. By-reference answers are
// preset by the session and read afterwards.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "ovt/host.h"
#include "ovt/smtp_interfaces.h"
#include "platform/com/com_object.h"

namespace ovt::smtp {

// How a Command event went.
enum class CommandEvent : uint8_t {
    Unwatched,  // no sink would get it: nothing was raised
    Raised,     // raised: the command holds the text as the host left it
    Stop,       // go no further: the server did not live through it
};

class ServerLink {
  public:
    explicit ServerLink(platform::LivenessToken serverAlive)
        : serverAlive_(std::move(serverAlive)) {}
    virtual ~ServerLink() = default;
    ServerLink(const ServerLink&) = delete;
    ServerLink& operator=(const ServerLink&) = delete;

    // False once the server has been destroyed: nothing may be called then.
    bool ServerAlive() const { return serverAlive_.alive(); }

    // The users collection: whether the user is still in it, and taking it out
    // (which releases the server's reference).
    virtual bool Listed() = 0;
    virtual void RemoveFromUsers() = 0;

    // The events of a session, raised with the user as their first argument.
    // Command carries the received line; the text is made only when a sink
    // would get it.
    virtual CommandEvent RaiseCommand(std::string_view line, Bstr& command) = 0;
    virtual bool RaiseStateChange(SmtpUserStates newState, SmtpUserStates oldState) = 0;
    virtual bool RaiseDisconnected() = 0;
    virtual bool RaiseVerifyAddress(BSTR address, VARIANT* response) = 0;
    virtual bool RaiseMailFrom(BSTR* address, SmtpActions* action) = 0;
    virtual bool RaiseMailTo(BSTR* address, SmtpActions* action) = 0;
    virtual bool RaiseMailStart() = 0;
    virtual bool RaiseMailReset() = 0;
    virtual bool RaiseMailReceived(SmtpActions* action) = 0;
    virtual bool RaiseAuthenticate(BSTR username, BSTR password, SmtpAuthentications method,
                                   SmtpActions* action) = 0;

  private:
    platform::LivenessToken serverAlive_;
};

}  // namespace ovt::smtp
