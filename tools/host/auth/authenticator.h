// Deciding an Authenticate event against the users file, in two steps: what
// needs the session (the user's secret looked up, a CRAM-MD5 answer computed
// with the session's challenge) on the loop's thread, then the costly part
// (one crypt(3)) on any thread.
#pragma once

#include <string>

#include "auth/auth_policy.h"
#include "auth/users_store.h"
#include "ovtSmtpSrv.h"

namespace ovt::host {

struct AuthOutcome {
    bool ok = false;
    const char* reason = "";  // why it failed, for the log (never the secret)
};

// One prepared check: holds copies of what it compares, nothing of the
// session or the users file, so it may run on any thread, at any time.
class AuthCheck {
  public:
    // Spends one crypt(3) whatever the outcome (none when the mechanism is
    // not allowed at all): the time of an answer does not tell which names
    // exist or which kind of secret they have.
    AuthOutcome Run() const;

  private:
    friend class Authenticator;
    std::string offered_;   // the client's password, or its CRAM-MD5 answer
    std::string hash_;      // crypt(3) compares `offered_` with it: the user's, or the decoy
    std::string expected_;  // with compareExpected_: the {plain} password or the right answer
    bool spendCrypt_ = true;
    bool compareExpected_ = false;
    bool acceptAny_ = false;         // --auth-accept-any: succeeds whatever was offered
    const char* failure_ = nullptr;  // set when it fails whatever was offered
};

class Authenticator {
  public:
    // `users` may be null, or hold no file: then nobody authenticates,
    // unless `acceptAny` (--auth-accept-any) takes every name and secret.
    Authenticator(const UsersStore* users, AuthPolicy policy, bool acceptAny = false)
        : users_(users), policy_(policy), acceptAny_(acceptAny) {}

    // On the loop's thread, inside Authenticate. LOGIN and PLAIN: `password`
    // is the password in clear. CRAM-MD5: `password` is the client's answer;
    // the right one is computed with the user's CalcCramMD5 from the {plain}
    // password (or from the decoy, so that the time is the same).
    AuthCheck Prepare(ISmtpUser* user, const std::string& username, const std::string& password,
                      SmtpAuthentications method) const;

    // Both steps at once, on the calling thread.
    AuthOutcome Check(ISmtpUser* user, const std::string& username, const std::string& password,
                      SmtpAuthentications method) const {
        return Prepare(user, username, password, method).Run();
    }

  private:
    const UsersStore* users_;
    AuthPolicy policy_;
    bool acceptAny_;
};

}  // namespace ovt::host
