// The types a variant may hold by value.
#pragma once

#include "ovt/oleauto.h"

namespace ovt::platform {

// Empty, null, the integers, the floating types, currency, date, boolean,
// error code, BSTR and the two interface pointers.
bool IsValueType(VARTYPE vt);

}  // namespace ovt::platform
