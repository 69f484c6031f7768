// The member table of ISmtpUsers, for IDispatch and the type library.
#pragma once

#include "platform/com/dispatch_table.h"

namespace ovt::server {

extern const platform::InterfaceInfo kSmtpUsersInterface;

}  // namespace ovt::server
