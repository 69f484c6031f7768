/*
 * Gives a session one place to reach its server's settings and events, the users collection and
 * the message being received. Settings are read from the server at each call, and message calls go
 * to the message the user holds at that moment. Apart from RaiseDisconnected, the events share one
 * pattern: note the user's disconnect count, raise the event, then let Survived decide whether the
 * session may go on. The server pointer is not counted, so ServerAlive has to hold before a call
 * that uses it.
 */
#include "server/user_session_host.h"

#include "events/event_raise.h"
#include "objects/smtp_message.h"
#include "objects/smtp_user.h"
#include "ovt/text.h"
#include "server/smtp_server.h"
#include "server/smtp_users.h"

namespace ovt::server {

UserSessionHost::UserSessionHost(SmtpServer* server, objects::SmtpUser* user)
    : server_(server), alive_(server->liveness()), user_(user) {}

// A count is compared rather than a flag, so earlier disconnects do not matter: with 0 before the
// event and 1 after it the result is false, with 1 before and after it is true. When `alive` is
// false the session is not consulted.
bool UserSessionHost::Survived(uint32_t disconnects, bool alive) const {
    // After the host's Disconnect inside the event, the session that raised it
    // goes no further with it.
    return alive && user_->session().host_disconnects() == disconnects;
}

// The users collection compares pointers, so this must be the same interface pointer that was
// given to SmtpUsers::Add.
ISmtpUser* UserSessionHost::face() const {
    return user_->as_interface();
}

const std::u16string& UserSessionHost::MyHostname() const {
    return server_->my_hostname();
}
const std::u16string& UserSessionHost::Greeting() const {
    return server_->greeting();
}
const std::u16string& UserSessionHost::Goodbye() const {
    return server_->goodbye();
}
int32_t UserSessionHost::TimeoutSeconds() const {
    return server_->timeout();
}
bool UserSessionHost::AddFromLine() const {
    return server_->add_from_line();
}
SmtpAuthentications UserSessionHost::Authentication() const {
    return server_->authentication();
}

// The server is asked at each call because ReloadTls can replace the context while clients are
// connected.
const net::tls::TlsContext* UserSessionHost::TlsContext() const {
    return server_->tls_context();
}
bool UserSessionHost::TlsRequired() const {
    return server_->tls_required();
}
bool UserSessionHost::AllowInsecureAuth() const {
    return server_->allow_insecure_auth();
}
// Records the result of a TLS start on the user object, where the protocol and cipher names are
// kept as wide text.
void UserSessionHost::NoteSecured(const char* protocol, const char* cipher) {
    user_->set_secure(true);
    user_->set_tls_details(NarrowToWide(protocol), NarrowToWide(cipher));
}
// Returns a copy of the limits, so a setting changed afterwards shows only in the next call's
// result.
smtp::SessionOptions UserSessionHost::Options() const {
    smtp::SessionOptions options;
    options.maxMessageSize = server_->max_message_size();
    options.maxRecipients = server_->max_recipients();
    options.maxAuthFailures = server_->max_auth_failures();
    options.authFailureDelayMs = server_->auth_failure_delay_ms();
    options.maxErrors = server_->max_errors();
    options.maxSessionSeconds = MaxSessionSeconds();
    options.smtpUtf8 = server_->smtputf8();
    options.authOptional = server_->auth_optional();
    options.exactMessageBytes = server_->exact_message_bytes();
    return options;
}
// The same value that Options carries, available alone for a caller that needs just the present
// limit.
int32_t UserSessionHost::MaxSessionSeconds() const {
    return server_->max_session_time_s();
}

// The message is fetched through the user at each call and not remembered here, since
// ReplaceMessage can put another in its place.
const std::u16string& UserSessionHost::MailFrom() {
    return user_->message().mail_from();
}
void UserSessionHost::SetMailFrom(std::u16string_view address) {
    user_->message().set_mail_from(address);
}
const std::u16string& UserSessionHost::MailTo() {
    return user_->message().mail_to();
}
void UserSessionHost::SetMailTo(std::u16string_view address) {
    user_->message().set_mail_to(address);
}
// Makes a temporary file on first use if the message has no name yet. The flag speaks of the
// latest call only: the call that makes the file sets it to true, and a second call finds the name
// and sets it back to false. MessageFileJustMade must therefore be asked before this is called
// again. If no file could be assigned, the name returned is empty and the flag stays false.
const std::u16string& UserSessionHost::MessageFilename() {
    objects::SmtpMessage& message = user_->message();
    fileJustMade_ = false;
    if (message.filename().empty()) {
        message.AssignTempFile();
        fileJustMade_ = !message.filename().empty();
    }
    return message.filename();
}
int UserSessionHost::MessageFileHandle() {
    return user_->message().file_handle();
}
bool UserSessionHost::MessageFileAppend() {
    return user_->message().file_append();
}
void UserSessionHost::ReplaceMessage() {
    user_->ReplaceMessage();
}

void UserSessionHost::AddRecipient(std::u16string_view address) {
    user_->message().add_recipient(address);
}
int32_t UserSessionHost::RecipientCount() {
    return static_cast<int32_t>(user_->message().recipients().size());
}
void UserSessionHost::SetMessageSize(int64_t bytes) {
    user_->message().set_size(bytes);
}
void UserSessionHost::SetMessageSmtpUtf8(bool smtpUtf8) {
    user_->message().set_smtputf8(smtpUtf8);
}
std::optional<std::u16string> UserSessionHost::TakeHostReply() {
    return user_->take_reply();
}

bool UserSessionHost::Listed() {
    return server_->users().IndexOf(face()) >= 0;
}
// This releases the collection's reference. If it was the last one, the user goes, and with it the
// session and this host, so a caller that continues afterwards needs a reference of its own.
void UserSessionHost::RemoveFromUsers() {
    server_->users().Remove(face());
}

// RaiseCommand does not repeat this test; it raises the event either way.
bool UserSessionHost::CommandWatched() {
    return server_->event_source().point->has_sinks();
}
bool UserSessionHost::RaiseCommand(BSTR* command) {
    // The count is read in a statement of its own because the handler runs inside the raise.
    // Written as an argument beside it, the count could be read after the event, as C++ leaves
    // that order open, and a Disconnect would go unnoticed.
    const uint32_t disconnects = user_->session().host_disconnects();
    return Survived(disconnects, events::RaiseCommand(server_->event_source(), face(), command));
}
bool UserSessionHost::RaiseStateChange(SmtpUserStates newState, SmtpUserStates oldState) {
    const uint32_t disconnects = user_->session().host_disconnects();
    return Survived(disconnects,
                    events::RaiseStateChange(server_->event_source(), face(), newState, oldState));
}
// Only the server's survival counts here; a Disconnect made by the handler during this last event
// does not change the result.
bool UserSessionHost::RaiseDisconnected() {
    return events::RaiseDisconnected(server_->event_source(), face());
}
bool UserSessionHost::RaiseVerifyAddress(BSTR address, VARIANT* response) {
    const uint32_t disconnects = user_->session().host_disconnects();
    return Survived(disconnects,
                    events::RaiseVerifyAddress(server_->event_source(), face(), address, response));
}
// The handler's answer comes back through `address` and `action`; the return value tells only
// whether the session may continue, not whether the sender was accepted.
bool UserSessionHost::RaiseMailFrom(BSTR* address, SmtpActions* action) {
    const uint32_t disconnects = user_->session().host_disconnects();
    return Survived(disconnects,
                    events::RaiseMailFrom(server_->event_source(), face(), address, action));
}
bool UserSessionHost::RaiseMailTo(BSTR* address, SmtpActions* action) {
    const uint32_t disconnects = user_->session().host_disconnects();
    return Survived(disconnects,
                    events::RaiseMailTo(server_->event_source(), face(), address, action));
}
bool UserSessionHost::RaiseMailStart() {
    const uint32_t disconnects = user_->session().host_disconnects();
    return Survived(disconnects, events::RaiseMailStart(server_->event_source(), face()));
}
bool UserSessionHost::RaiseMailReset() {
    const uint32_t disconnects = user_->session().host_disconnects();
    return Survived(disconnects, events::RaiseMailReset(server_->event_source(), face()));
}
bool UserSessionHost::RaiseMailReceived(SmtpActions* action) {
    const uint32_t disconnects = user_->session().host_disconnects();
    return Survived(disconnects,
                    events::RaiseMailReceived(server_->event_source(), face(), action));
}
bool UserSessionHost::RaiseAuthenticate(BSTR username, BSTR password, SmtpAuthentications method,
                                        SmtpActions* action) {
    const uint32_t disconnects = user_->session().host_disconnects();
    return Survived(disconnects, events::RaiseAuthenticate(server_->event_source(), face(),
                                                           username, password, method, action));
}

}  // namespace ovt::server
