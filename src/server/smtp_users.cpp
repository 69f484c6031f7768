/*
 * Keeps the connected users as a vector of interface pointers, with one counted reference per
 * entry. Add takes that reference over without an AddRef, and Remove, RemoveAll and the destructor
 * give it back. Positions follow the order of Add, and they are what get_Item accepts and IndexOf
 * returns.
 */
#include "server/smtp_users.h"

#include <algorithm>

#include "objects/scalar_fields.h"
#include "objects/smtp_user.h"

namespace ovt::server {

using objects::CopyValue;

SmtpUsers::~SmtpUsers() {
    RemoveAll();
}

void* SmtpUsers::FindInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_ISmtpUsers) {
        return static_cast<ISmtpUsers*>(this);
    }
    if (riid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
    return nullptr;
}

HRESULT SmtpUsers::get_Count(SHORT* value) {
    return CopyValue(static_cast<SHORT>(users_.size()), value);
}

HRESULT SmtpUsers::get_Item(SHORT index, ISmtpUser** value) {
    // Positions count from 0: with two users, 0 and 1 are valid, while 2 and -1 give E_INVALIDARG.
    if (index < 0 || static_cast<size_t>(index) >= users_.size()) return E_INVALIDARG;
    if (value == nullptr) return S_OK;
    *value = users_[static_cast<size_t>(index)];
    (*value)->AddRef();
    return S_OK;
}

HRESULT SmtpUsers::InterfaceSupportsErrorInfo(REFIID riid) {
    return riid == IID_ISmtpUsers ? S_OK : S_FALSE;
}

void SmtpUsers::Add(ISmtpUser* user) {
    users_.push_back(user);
}

void SmtpUsers::Remove(ISmtpUser* user) {
    auto it = std::find(users_.begin(), users_.end(), user);
    if (it == users_.end()) return;
    // Out of the list first: the release can destroy the user.
    users_.erase(it);
    user->Release();
}

void SmtpUsers::RemoveAll() {
    // Emptiness is tested afresh on each pass and no iterator is held across Release, so the loop
    // stays valid even if a release changes the list.
    while (!users_.empty()) {
        ISmtpUser* first = users_.front();
        users_.erase(users_.begin());
        first->Release();
    }
}

int32_t SmtpUsers::IndexOf(ISmtpUser* user) const {
    auto it = std::find(users_.begin(), users_.end(), user);
    return it == users_.end() ? -1 : static_cast<int32_t>(it - users_.begin());
}

size_t SmtpUsers::CountFrom(const std::u16string& address) const {
    // Every entry is a user of this component: the collection is read-only to hosts.
    return static_cast<size_t>(std::count_if(users_.begin(), users_.end(), [&](ISmtpUser* user) {
        return static_cast<objects::SmtpUser&>(*user).session().peerAddress == address;
    }));
}

}  // namespace ovt::server
