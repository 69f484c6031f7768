// The member table of ISmtpUsers.
#include "server/smtp_users_dispatch_table.h"

#include <iterator>

#include "ovt/smtp_interfaces.h"
#include "platform/com/dispatch_rows.h"

namespace ovt::server {

namespace {
using namespace platform::rows;
// Index goes in; pVal is the return value, so a script sees an ISmtpUser as the result.
constexpr platform::ParamInfo kItemParams[] = {{u"Index", VT_I2, nullptr, platform::ParamIn},
                                               {u"pVal", VT_DISPATCH, u"ISmtpUser", kRetval}};

// Item has DISPID_VALUE, the default member in Automation, so a script may write Users(0) for
// Users.Item(0).
constexpr platform::MemberInfo kMembers[] = {
    OVT_ROW(ISmtpUsers, get_Count, u"Count", 1, PropertyGet, kGetShort,
            u"Return total number of users currently connected to Smtp server.", 131),
    OVT_ROW(ISmtpUsers, get_Item, u"Item", DISPID_VALUE, PropertyGet, kItemParams,
            u"References specific user currently connected to Smtp server.", 132),
};
}  // namespace

// The header's extern declaration gives this const object external linkage; without it the name
// would be local to this file.
const platform::InterfaceInfo kSmtpUsersInterface = {
    u"ISmtpUsers", &IID_ISmtpUsers, true, u"ISmtpUsers Interface", kMembers, std::size(kMembers)};

}  // namespace ovt::server
