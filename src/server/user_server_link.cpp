/*
 * Passes a user's events on to the server's event source, with the user's interface pointer as the
 * sender, and answers for its place in the users collection. The bool results come straight from
 * the event functions; only RaiseCommand does work of its own, with a three-way result.
 */
#include "server/user_server_link.h"

#include "objects/smtp_user.h"
#include "server/smtp_server.h"
#include "server/smtp_users.h"
#include "smtp/text_conversions.h"

namespace ovt::server {

// The user pointer is stored without an AddRef: the user owns the session that owns this link, so
// a counted reference would be a cycle.
UserServerLink::UserServerLink(SmtpServer* server, objects::SmtpUser* user)
    : ServerLink(server->liveness()),
      server_(server),
      source_(server->event_source()),
      user_(user->as_interface()) {}

// Goes through the server pointer without a liveness test, as RemoveFromUsers does, so the server
// must still be alive.
bool UserServerLink::Listed() {
    return server_->users().IndexOf(user_) >= 0;
}
void UserServerLink::RemoveFromUsers() {
    server_->users().Remove(user_);
}

smtp::CommandEvent UserServerLink::RaiseCommand(std::string_view line, Bstr& command) {
    // When no sink would get it, the event's text is not even made.
    if (!source_.liveness.alive()) return smtp::CommandEvent::Stop;
    // Unwatched differs from Stop: the server lives, but nobody listens, and `command` is left
    // untouched.
    if (!source_.point->has_sinks()) return smtp::CommandEvent::Unwatched;
    BSTR text = smtp::ClientBytesToBstr(line);
    // The event gets the address of the text, so a handler may put another string there; Attach
    // then takes ownership of whichever string is left, also when the result is Stop.
    const bool alive = events::RaiseCommand(source_, user_, &text);
    command = Bstr::Attach(text);
    return alive ? smtp::CommandEvent::Raised : smtp::CommandEvent::Stop;
}
bool UserServerLink::RaiseStateChange(SmtpUserStates newState, SmtpUserStates oldState) {
    return events::RaiseStateChange(source_, user_, newState, oldState);
}
bool UserServerLink::RaiseDisconnected() {
    return events::RaiseDisconnected(source_, user_);
}
bool UserServerLink::RaiseVerifyAddress(BSTR address, VARIANT* response) {
    return events::RaiseVerifyAddress(source_, user_, address, response);
}
bool UserServerLink::RaiseMailFrom(BSTR* address, SmtpActions* action) {
    return events::RaiseMailFrom(source_, user_, address, action);
}
bool UserServerLink::RaiseMailTo(BSTR* address, SmtpActions* action) {
    return events::RaiseMailTo(source_, user_, address, action);
}
bool UserServerLink::RaiseMailStart() {
    return events::RaiseMailStart(source_, user_);
}
bool UserServerLink::RaiseMailReset() {
    return events::RaiseMailReset(source_, user_);
}
bool UserServerLink::RaiseMailReceived(SmtpActions* action) {
    return events::RaiseMailReceived(source_, user_, action);
}
bool UserServerLink::RaiseAuthenticate(BSTR username, BSTR password, SmtpAuthentications method,
                                       SmtpActions* action) {
    return events::RaiseAuthenticate(source_, user_, username, password, method, action);
}

}  // namespace ovt::server
