// The member tables of the message's dual interfaces, for IDispatch and the
// type library.
#pragma once

#include "platform/com/dispatch_table.h"

namespace ovt::objects {

extern const platform::InterfaceInfo kSmtpMessageInterface;
// ISmtpMessage2: the rows of ISmtpMessage followed by its own.
extern const platform::InterfaceInfo kSmtpMessage2Interface;
// ISmtpMessage3: the rows of ISmtpMessage2 followed by its own.
extern const platform::InterfaceInfo kSmtpMessage3Interface;

}  // namespace ovt::objects
