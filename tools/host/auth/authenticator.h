// Deciding an Authenticate event against the users file.
#pragma once

#include <string>

#include "auth/auth_policy.h"
#include "auth/users_file.h"
#include "ovtSmtpSrv.h"

namespace ovt::host {

struct AuthOutcome {
    bool ok = false;
    const char* reason = "";  // why it failed, for the log (never the secret)
};

class Authenticator {
  public:
    // `users` may be null: then nobody authenticates.
    Authenticator(const UsersFile* users, AuthPolicy policy) : users_(users), policy_(policy) {}

    // LOGIN and PLAIN: `password` is the password in clear. CRAM-MD5:
    // `password` is the client's answer, checked with the user's CalcCramMD5
    // against the {plain} password (called while the event is out).
    // Every check of a mechanism spends one crypt(3) and, for CRAM-MD5, one
    // answer computation, whether the name is unknown, has a {plain} secret
    // or a hash: the time of an answer does not tell which names exist.
    AuthOutcome Check(ISmtpUser* user, const std::string& username, const std::string& password,
                      SmtpAuthentications method) const;

  private:
    const UsersFile* users_;
    AuthPolicy policy_;
};

}  // namespace ovt::host
