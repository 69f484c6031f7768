// Authentication decisions: mechanism allowed, user known, secret right.
#include "auth/authenticator.h"

#include "auth/credentials.h"

namespace ovt::host {
namespace {

// Decides a login in two steps: Prepare gathers copies of the secret, the decoy and the reason for
// a sure failure, and Run later compares them without touching the session or the users file.
// CramAnswer computes the expected CRAM-MD5 text for Prepare, empty when there is no session or
// the call fails.
std::string CramAnswer(ISmtpUser* user, const std::string& password) {
    if (user == nullptr) return {};
    const Bstr key = Bstr::FromUtf8(password);
    Bstr expected;
    if (FAILED(user->CalcCramMD5(key.get(), expected.put()))) return {};
    return expected.utf8();
}

}  // namespace

AuthOutcome AuthCheck::Run() const {
    if (acceptAny_) return {true, ""};
    bool ok = spendCrypt_ && CryptMatches(offered_, hash_);
    // An empty expected_ means that no answer could be computed; without this test an empty offer
    // would equal it.
    if (compareExpected_) ok = !expected_.empty() && ConstantTimeEquals(expected_, offered_);
    // Comes after both comparisons and overrides them: the decoy may be a real user's hash, so an
    // unknown name offered with that user's password makes ok true here.
    if (failure_ != nullptr) return {false, failure_};
    return ok ? AuthOutcome{true, ""} : AuthOutcome{false, "wrong secret"};
}

AuthCheck Authenticator::Prepare(ISmtpUser* user, const std::string& username,
                                 const std::string& password, SmtpAuthentications method) const {
    AuthCheck check;
    if (acceptAny_ && policy_.Allows(method)) {
        check.acceptAny_ = true;
        check.spendCrypt_ = false;
        return check;
    }
    // The file in use now (a reload replaces it whole): the check copies
    // what it needs of it.
    const std::shared_ptr<const UsersFile> users =
        users_ != nullptr ? users_->Current() : std::shared_ptr<const UsersFile>();
    if (users == nullptr || !policy_.Allows(method)) {
        check.spendCrypt_ = false;
        check.failure_ = "mechanism not allowed";
        return check;
    }
    const UserEntry* entry = users->Find(username);
    check.offered_ = password;
    check.hash_ = users->decoyHash();
    if (method == AuthCramMD5) {
        // Only a {plain} secret gives the password the answer is keyed with.
        const bool plain = entry != nullptr && entry->plain;
        check.expected_ = CramAnswer(user, plain ? entry->secret : users->decoyHash());
        check.compareExpected_ = true;
        if (entry == nullptr) check.failure_ = "unknown user";
        if (entry != nullptr && !plain) check.failure_ = "CRAM-MD5 needs a {plain} secret";
        return check;
    }
    if (entry == nullptr) {
        check.failure_ = "unknown user";
    } else if (entry->plain) {
        check.expected_ = entry->secret;
        check.compareExpected_ = true;
    } else {
        // Takes the decoy's place, so Run still spends a single crypt(3).
        check.hash_ = entry->secret;
    }
    return check;
}

}  // namespace ovt::host
