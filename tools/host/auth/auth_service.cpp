#include "auth/auth_service.h"

namespace ovt::host {
namespace {

// The reply to an AUTH refused without a check: temporary, as the refusal is.
constexpr const char* kAddressRefused =
    "454 4.7.0 Too many failed authentications from your address, try again later";

// "NAME MECHANISM allow" or "... deny (REASON)" in the text line; the parts
// apart as well, for a pipeline that reads the JSON lines.
void LogOutcome(EventLog& log, const LogSubject& subject, const std::string& name,
                SmtpAuthentications method, bool ok, const std::string& reason) {
    if (!log.enabled()) return;
    const std::string user = Printable(name, 64);
    const char* verdict = ok ? "allow" : "deny";
    std::string details = user + " " + MechanismName(method) + " " + verdict;
    if (!reason.empty()) details += " (" + reason + ")";
    log.Event(&subject, "Authenticate", details,
              {{"user", user, false, true},
               {"mechanism", MechanismName(method), false, true},
               {"verdict", verdict, false, true},
               {"reason", reason, false, true}});
}

}  // namespace

void AuthService::Authenticate(ISmtpUser* user, const LogSubject& subject,
                               const std::string& address, BSTR username, BSTR password,
                               SmtpAuthentications method, SmtpActions& action) {
    const std::string name = ToUtf8(username);
    if (failures_.Refused(address)) {
        action = Deny;
        ComPtr<ISmtpUser2> user2;
        if (SUCCEEDED(user->QueryInterface(IID_ISmtpUser2, user2.put_void()))) {
            user2->put_Reply(Bstr::FromUtf8(kAddressRefused).get());
        }
        LogOutcome(log_, subject, name, method, false,
                   "refused without a check: too many failures from this address");
        return;
    }
    // The component holds each failure's answer for the AuthFailureDelay and
    // ends the session at MaxAuthFailures: this is raised at most that often.
    const AuthOutcome outcome = authenticator_.Check(user, name, ToUtf8(password), method);
    action = outcome.ok ? Allow : Deny;
    if (!outcome.ok) failures_.Failed(address);
    LogOutcome(log_, subject, name, method, outcome.ok, outcome.reason);
}

}  // namespace ovt::host
