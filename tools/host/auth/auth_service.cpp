#include "auth/auth_service.h"

#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace ovt::host {
namespace {

// The reply to an AUTH refused without a check: temporary, as the refusal is.
constexpr const char* kAddressRefused =
    "454 4.7.0 Too many failed authentications from your address, try again later";
// The reply when the program stops before the check ran.
constexpr const char16_t* kNotChecked = u"454 4.3.0 Temporary authentication failure";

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

// A flood of checks must not slow the loops down: the pool's threads yield
// to them (once per thread, at its first check).
void YieldToTheLoops() {
    static thread_local bool lowered = false;
    if (lowered) return;
    lowered = true;
    const int now = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), now + 5);
}

// One check handed to the pool, with everything it needs copied.
struct PooledCheck {
    AuthCheck check;
    ComPtr<ISmtpUser3> user;
    LogSubject subject;
    std::string name;
    SmtpAuthentications method;
    std::string address;
    AddressFailures* failures;
    EventLog* log;
    AuthService::Checks* checks;
    AuthService::Decided decided;

    void Run() {
        YieldToTheLoops();
        const AuthOutcome outcome = check.Run();
        if (!outcome.ok) failures->Failed(address);
        LogOutcome(*log, subject, name, method, outcome.ok, outcome.reason);
        Answer(outcome.ok ? Allow : Deny, nullptr);
    }
    void Cancel() { Answer(Deny, kNotChecked); }
    void Answer(SmtpActions verdict, const char16_t* reply) {
        // Posted before the completion, so the loop runs it first.
        if (decided) {
            checks->loop.Post(
                [decided = std::move(decided), ok = verdict == Allow] { decided(ok); });
        }
        // Fails when the client has gone meanwhile: nothing is left to answer.
        user->Complete(verdict, reply != nullptr ? Bstr(reply).get() : nullptr);
        user.Reset();  // the last reference may go here: the component takes it home
        checks->running.fetch_sub(1);
    }
};

}  // namespace

void AuthService::Authenticate(ISmtpUser* user, const LogSubject& subject,
                               const std::string& address, BSTR username, BSTR password,
                               SmtpAuthentications method, SmtpActions& action, Checks& checks,
                               Decided decided) {
    const std::string name = ToUtf8(username);
    if (failures_.Refused(address)) {
        action = Deny;
        ComPtr<ISmtpUser2> user2;
        if (SUCCEEDED(user->QueryInterface(IID_ISmtpUser2, user2.put_void()))) {
            user2->put_Reply(Bstr::FromUtf8(kAddressRefused).get());
        }
        LogOutcome(log_, subject, name, method, false,
                   "refused without a check: too many failures from this address");
        if (decided) decided(false);
        return;
    }
    // The component holds each failure's answer for the AuthFailureDelay and
    // ends the session at MaxAuthFailures: this is raised at most that often.
    AuthCheck check = authenticator_.Prepare(user, name, ToUtf8(password), method);
    ComPtr<ISmtpUser3> user3;
    if (pool_ != nullptr && SUCCEEDED(user->QueryInterface(IID_ISmtpUser3, user3.put_void())) &&
        user3->Defer() == S_OK) {
        auto job = std::make_shared<PooledCheck>(
            PooledCheck{std::move(check), std::move(user3), subject, name, method, address,
                        &failures_, &log_, &checks, std::move(decided)});
        checks.running.fetch_add(1);
        pool_->Post([job] { job->Run(); }, [job] { job->Cancel(); });
        return;
    }
    const AuthOutcome outcome = check.Run();
    action = outcome.ok ? Allow : Deny;
    if (!outcome.ok) failures_.Failed(address);
    LogOutcome(log_, subject, name, method, outcome.ok, outcome.reason);
    if (decided) decided(false);
}

}  // namespace ovt::host
