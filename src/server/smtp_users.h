// The connected users: at once the server's registry of admitted clients and
// the read-only collection a host reads through the server's Users property.
#pragma once

#include <string>
#include <vector>

#include "ovt/smtp_interfaces.h"
#include "platform/com/com_object.h"
#include "platform/com/dispatch_impl.h"
#include "server/smtp_users_dispatch_table.h"

namespace ovt::server {

class SmtpUsers final : public platform::ComObjectRoot,
                        public ISmtpUsers,
                        public ISupportErrorInfo {
  public:
    explicit SmtpUsers(IUnknown* outer = nullptr) : ComObjectRoot(outer) {}

    OVT_IUNKNOWN_DELEGATION
    OVT_IDISPATCH_FROM_TABLE(ISmtpUsers, kSmtpUsersInterface)

    // ISmtpUsers
    HRESULT get_Count(SHORT* value) override;
    HRESULT get_Item(SHORT index, ISmtpUser** value) override;
    // ISupportErrorInfo
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

    // Appends a user, taking over the caller's reference.
    void Add(ISmtpUser* user);
    // Releases and removes the entry of that very user; nothing when absent.
    void Remove(ISmtpUser* user);
    // Releases and removes every entry, first to last.
    void RemoveAll();
    // The user's 0-based position, or -1.
    int32_t IndexOf(ISmtpUser* user) const;
    size_t size() const { return users_.size(); }
    // In the order of admission.
    const std::vector<ISmtpUser*>& entries() const { return users_; }
    // The users whose connection came from `address` (as the listener saw it).
    size_t CountFrom(const std::u16string& address) const;

  private:
    ~SmtpUsers() override;
    void* FindInterface(REFIID riid) override;
    std::vector<ISmtpUser*> users_;
};

}  // namespace ovt::server
