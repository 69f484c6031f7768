// The program's answer to Authenticate: refused at once for an address that
// failed too often, otherwise one password check, and the failure counted
// for the client's address. Shared by the servers of every thread.
#pragma once

#include <string>

#include "auth/address_failures.h"
#include "auth/authenticator.h"
#include "logs/event_log.h"
#include "ovtSmtpSrv.h"

namespace ovt::host {

class AuthService {
  public:
    AuthService(Authenticator authenticator, AddressFailures& failures, EventLog& log)
        : authenticator_(authenticator), failures_(failures), log_(log) {}

    // Inside Authenticate, on the loop's thread. `address` is the client's
    // (the one a PROXY header gave, behind a balancer).
    void Authenticate(ISmtpUser* user, const LogSubject& subject, const std::string& address,
                      BSTR username, BSTR password, SmtpAuthentications method,
                      SmtpActions& action);

  private:
    Authenticator authenticator_;
    AddressFailures& failures_;
    EventLog& log_;
};

}  // namespace ovt::host
