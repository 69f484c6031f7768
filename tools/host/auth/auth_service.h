// The program's answer to Authenticate: refused at once for an address that
// failed too often, otherwise one password check, and the failure counted
// for the client's address. Shared by the servers of every thread.
//
// With a pool the check runs there: the event is deferred (ISmtpUser3), the
// pool's thread checks, logs and completes it, and the loop goes on serving
// the others meanwhile; without one, or for a user that cannot defer, the
// check runs inside the event.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "auth/address_failures.h"
#include "auth/authenticator.h"
#include "handoff/job_pool.h"
#include "logs/event_log.h"
#include "ovtSmtpSrv.h"

namespace ovt::host {

class AuthService {
  public:
    // What one loop's thread keeps of the checks it handed to the pool: a way
    // back into its loop and how many have not yet completed.
    struct Checks {
        MessageLoopRef loop = MessageLoopRef::Current();
        std::atomic<int> running{0};
    };
    // Runs on the loop's thread once the check is decided, before the
    // session goes on: true when it succeeded.
    using Decided = std::function<void(bool ok)>;

    AuthService(Authenticator authenticator, AddressFailures& failures, EventLog& log,
                JobPool* pool)
        : authenticator_(authenticator), failures_(failures), log_(log), pool_(pool) {}

    // Inside Authenticate, on the loop's thread. `address` is the client's
    // (the one a PROXY header gave, behind a balancer). `checks` must outlive
    // the checks it counts.
    void Authenticate(ISmtpUser* user, const LogSubject& subject, const std::string& address,
                      BSTR username, BSTR password, SmtpAuthentications method, SmtpActions& action,
                      Checks& checks, Decided decided);

  private:
    Authenticator authenticator_;
    AddressFailures& failures_;
    EventLog& log_;
    JobPool* pool_;
};

}  // namespace ovt::host
