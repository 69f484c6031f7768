// Event handlers of ovt-smtpd.
#include "host_sink.h"

#include "address_rules.h"

namespace ovt::host {
namespace {

const char* StateName(SmtpUserStates state) {
    switch (state) {
        case StateNotConnected:
            return "NotConnected";
        case StateConnecting:
            return "Connecting";
        case StateLoggedIn:
            return "LoggedIn";
        case StateSendingMessage:
            return "SendingMessage";
        case StateSendingAuth:
            return "SendingAuth";
    }
    return "Unknown";
}

const char* ActionName(SmtpActions action) {
    return action != Deny ? "allow" : "deny";
}

SHORT ConnectedCount(IovtSmtpServer* server) {
    ComPtr<ISmtpUsers> users;
    SHORT count = 0;
    if (SUCCEEDED(server->get_Users(users.put())) && users) users->get_Count(&count);
    return count;
}

}  // namespace

HostSink::HostSink(IovtSmtpServer* server, SinkSettings settings, Authenticator authenticator,
                   MailStorage& storage, EventLog& log)
    : server_(server),
      settings_(std::move(settings)),
      authenticator_(authenticator),
      storage_(storage),
      log_(log) {}

HostSink::~HostSink() {
    Detach();
}

void HostSink::DiscardPending() {
    for (const auto& [user, message] : pending_) storage_.Discard(message);
    pending_.clear();
}

void HostSink::OnConnecting(ISmtpUser* user, SmtpActions& action) {
    const SHORT connected = ConnectedCount(server_);
    if (settings_.maxConnections > 0 && connected >= settings_.maxConnections) action = Deny;
    log_.Event(user, "Connecting",
               std::string(ActionName(action)) + " (" + std::to_string(connected) + " connected)");
}

void HostSink::OnConnected(ISmtpUser* user, SmtpActions&) {
    log_.Event(user, "Connected", "");
}

void HostSink::OnDisconnected(ISmtpUser* user) {
    std::string details;
    if (const auto it = pending_.find(user); it != pending_.end()) {
        // The session ended inside its data phase: the message is incomplete.
        storage_.Discard(it->second);
        details = "incomplete message discarded";
        pending_.erase(it);
    }
    log_.Event(user, "Disconnected", details);
}

void HostSink::OnCommand(ISmtpUser* user, BSTR& command) {
    log_.Event(user, "Command", Printable(LoggableCommand(ToUtf8(command))));
}

void HostSink::OnStateChange(ISmtpUser* user, SmtpUserStates newState, SmtpUserStates oldState) {
    log_.Event(user, "StateChange",
               std::string(StateName(oldState)) + " -> " + StateName(newState));
}

void HostSink::OnVerifyAddress(ISmtpUser* user, BSTR address, VARIANT& response) {
    const std::string asked = ToUtf8(address);
    std::string answer;
    if (settings_.vrfy) {
        const std::string local(LocalPart(asked));
        if (settings_.knownNames.count(local) != 0) {
            Bstr hostname;
            server_->get_MyHostname(hostname.put());
            answer = "<" + local + "@" + hostname.utf8() + ">";
            SetResponse(response, answer);
        }
    }
    log_.Event(user, "VerifyAddress",
               Printable(asked) + (answer.empty() ? " unknown" : " " + Printable(answer)));
}

void HostSink::OnMailFrom(ISmtpUser* user, BSTR& address, SmtpActions& action) {
    log_.Event(user, "MailFrom", Printable(ToUtf8(address)) + " " + ActionName(action));
}

void HostSink::OnMailTo(ISmtpUser* user, BSTR& address, SmtpActions& action) {
    const std::string recipient = ToUtf8(address);
    if (!settings_.acceptDomains.empty() && !InAcceptedDomain(recipient, settings_.acceptDomains)) {
        action = Deny;
    }
    log_.Event(user, "MailTo", Printable(recipient) + " " + ActionName(action));
}

void HostSink::OnMailStart(ISmtpUser* user) {
    if (const auto it = pending_.find(user); it != pending_.end()) {
        // An earlier DATA of this session could not open its file.
        storage_.Discard(it->second);
        pending_.erase(it);
    }
    ComPtr<ISmtpMessage> message;
    if (user == nullptr || FAILED(user->get_Message(message.put())) || !message) {
        log_.Event(user, "MailStart", "no message object");
        return;
    }
    PendingMessage pending = storage_.Begin();
    const Bstr filename = Bstr::FromUtf8(pending.path);
    message->put_Filename(filename.get());
    message->put_FileAppend(VARIANT_FALSE);
    log_.Event(user, "MailStart", Printable(pending.path));
    pending_[user] = std::move(pending);
}

void HostSink::OnMailReceived(ISmtpUser* user, SmtpActions& action) {
    const auto it = pending_.find(user);
    if (it == pending_.end()) {
        log_.Event(user, "MailReceived", "refused: no file was named for it");
        action = Deny;
        return;
    }
    const PendingMessage message = std::move(it->second);
    pending_.erase(it);
    if (action == Deny) {
        storage_.Discard(message);
        log_.Event(user, "MailReceived", "refused, removed " + Printable(message.path));
        return;
    }
    std::string where;
    std::string error;
    if (!storage_.Commit(message, &where, &error)) {
        storage_.Discard(message);
        action = Deny;
        log_.Event(user, "MailReceived", "refused: " + Printable(error));
        return;
    }
    ++accepted_;
    log_.Event(user, "MailReceived", "accepted " + Printable(where));
}

void HostSink::OnMailReset(ISmtpUser* user) {
    log_.Event(user, "MailReset", "");
}

void HostSink::OnAuthenticate(ISmtpUser* user, BSTR username, BSTR password,
                              SmtpAuthentications method, SmtpActions& action) {
    const std::string name = ToUtf8(username);
    const bool ok = authenticator_.Check(user, name, ToUtf8(password), method);
    action = ok ? Allow : Deny;
    log_.Event(user, "Authenticate",
               Printable(name) + " " + MechanismName(method) + " " + ActionName(action));
}

}  // namespace ovt::host
