// The member tables of the user's dual interfaces, for IDispatch and the
// type library.
#pragma once

#include "platform/com/dispatch_table.h"

namespace ovt::objects {

extern const platform::InterfaceInfo kSmtpUserInterface;
// ISmtpUser2: the rows of ISmtpUser followed by its own.
extern const platform::InterfaceInfo kSmtpUser2Interface;
// ISmtpUser3: the rows of ISmtpUser2 followed by its own.
extern const platform::InterfaceInfo kSmtpUser3Interface;

}  // namespace ovt::objects
