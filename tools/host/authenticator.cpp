// Authentication decisions: mechanism allowed, user known, secret right.
#include "authenticator.h"

#include "credentials.h"

namespace ovt::host {
namespace {

// Decides whether a login attempt succeeds and gives the reason when it does not. Check() asks the
// policy about the mechanism, looks the name up and compares the secret, for CRAM-MD5 through
// CramAnswerMatches(), where the ISmtpUser computes the expected answer. Paths that could finish
// early do matching work against the decoy hash and discard the result.
bool CramAnswerMatches(ISmtpUser* user, const std::string& password, const std::string& answer) {
    if (user == nullptr) return false;
    const Bstr key = Bstr::FromUtf8(password);
    Bstr expected;
    if (FAILED(user->CalcCramMD5(key.get(), expected.put()))) return false;
    return ConstantTimeEquals(expected.utf8(), answer);
}

}  // namespace

bool Authenticator::Check(ISmtpUser* user, const std::string& username, const std::string& password,
                          SmtpAuthentications method) const {
    if (users_ == nullptr || !policy_.Allows(method)) return false;
    const UserEntry* entry = users_->Find(username);
    if (method == AuthCramMD5) {
        // Only a {plain} secret gives the password the answer is keyed with.
        return entry != nullptr && entry->plain && CramAnswerMatches(user, entry->secret, password);
    }
    if (entry == nullptr) {
        // Spend the time of a real check, so that answers do not tell names apart.
        if (!users_->decoyHash().empty()) CryptMatches(password, users_->decoyHash());
        return false;
    }
    if (entry->plain) return ConstantTimeEquals(entry->secret, password);
    return CryptMatches(password, entry->secret);
}

}  // namespace ovt::host
