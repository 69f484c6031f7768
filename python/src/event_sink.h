// Events of a component object delivered to a Python handler: the handler's
// method On<Event> is called with the event's arguments; a by-reference
// argument arrives as an ovtsmtp.Ref whose `value` the handler may set, and
// a value the method returns is stored in the event's last by-reference
// argument (its verdict: Action, Response or the Command text). A str
// returned for an Action, or by an event without by-reference arguments, is
// a whole reply: it becomes the user's Reply, and its code decides the
// Action.
#pragma once

#include <pybind11/pybind11.h>

#include <ovtSmtpSrv.h>

namespace ovt::python {

// Registers Ref, Connection and advise() in the module.
void DefineEvents(pybind11::module_& module);

}  // namespace ovt::python
