// The member tables of the server control's dual interfaces, for IDispatch
// and the type library.
#pragma once

#include "platform/com/dispatch_table.h"

namespace ovt::server {

extern const platform::InterfaceInfo kServerInterface;
// IovtSmtpServer2: the rows of IovtSmtpServer followed by its own.
extern const platform::InterfaceInfo kServer2Interface;
// IovtSmtpServer3: the rows of IovtSmtpServer2 followed by its own.
extern const platform::InterfaceInfo kServer3Interface;

}  // namespace ovt::server
