// VARIANT <-> Python values: None, bool, int, float, str, datetime and
// objects of the component (as ovtsmtp.Dispatch).
#pragma once

#include <pybind11/pybind11.h>

#include <ovtSmtpSrv.h>

namespace ovt::python {

// The value a VARIANT holds (through a reference, when it is one).
pybind11::object FromVariant(const VARIANT& value);
// A new VARIANT for a Python value; `out` is empty on entry. Raises TypeError
// for a value no VARIANT holds.
void ToVariant(pybind11::handle value, VARIANT* out);
// Stores a Python value where a by-reference argument points, in that
// argument's own type.
void StoreThroughReference(pybind11::handle value, VARIANT& reference);

}  // namespace ovt::python
