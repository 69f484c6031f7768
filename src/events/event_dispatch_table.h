// The outgoing event interface: members, identifiers, parameters and help strings.
#pragma once

#include "platform/com/dispatch_table.h"

namespace ovt::events {

extern const platform::InterfaceInfo kServerEventsInterface;

}  // namespace ovt::events
