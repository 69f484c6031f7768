// Authentication decisions: mechanism allowed, user known, secret right.
#include "auth/authenticator.h"

#include "auth/credentials.h"

namespace ovt::host {
namespace {

bool CramAnswerMatches(ISmtpUser* user, const std::string& password, const std::string& answer) {
    if (user == nullptr) return false;
    const Bstr key = Bstr::FromUtf8(password);
    Bstr expected;
    if (FAILED(user->CalcCramMD5(key.get(), expected.put()))) return false;
    return ConstantTimeEquals(expected.utf8(), answer);
}

}  // namespace

AuthOutcome Authenticator::Check(ISmtpUser* user, const std::string& username,
                                 const std::string& password, SmtpAuthentications method) const {
    if (users_ == nullptr || !policy_.Allows(method)) return {false, "mechanism not allowed"};
    const UserEntry* entry = users_->Find(username);
    const std::string& decoy = users_->decoyHash();
    if (method == AuthCramMD5) {
        // Only a {plain} secret gives the password the answer is keyed with.
        CryptMatches(password, decoy);
        const bool plain = entry != nullptr && entry->plain;
        const bool ok = CramAnswerMatches(user, plain ? entry->secret : decoy, password);
        if (entry == nullptr) return {false, "unknown user"};
        if (!plain) return {false, "CRAM-MD5 needs a {plain} secret"};
        return ok ? AuthOutcome{true, ""} : AuthOutcome{false, "wrong secret"};
    }
    if (entry == nullptr) {
        CryptMatches(password, decoy);
        return {false, "unknown user"};
    }
    bool ok = false;
    if (entry->plain) {
        CryptMatches(password, decoy);
        ok = ConstantTimeEquals(entry->secret, password);
    } else {
        ok = CryptMatches(password, entry->secret);
    }
    return ok ? AuthOutcome{true, ""} : AuthOutcome{false, "wrong secret"};
}

}  // namespace ovt::host
