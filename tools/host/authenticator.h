// Deciding an Authenticate event against the users file.
#pragma once

#include <string>

#include "auth_policy.h"
#include "ovtSmtpSrv.h"
#include "users_file.h"

namespace ovt::host {

class Authenticator {
  public:
    // `users` may be null: then nobody authenticates.
    Authenticator(const UsersFile* users, AuthPolicy policy) : users_(users), policy_(policy) {}

    // LOGIN and PLAIN: `password` is the password in clear. CRAM-MD5:
    // `password` is the client's answer, checked with the user's CalcCramMD5
    // against the {plain} password (called while the event is out).
    bool Check(ISmtpUser* user, const std::string& username, const std::string& password,
               SmtpAuthentications method) const;

  private:
    const UsersFile* users_;
    AuthPolicy policy_;
};

}  // namespace ovt::host
