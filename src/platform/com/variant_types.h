// What the variant functions share: the types a variant may hold by value,
// and handing a value over to a variant in place of what it held.
#pragma once

#include "ovt/oleauto.h"

namespace ovt::platform {

// Empty, null, the integers, the floating types, currency, date, boolean,
// error code, BSTR and the two interface pointers.
bool IsValueType(VARTYPE vt);

// Clears `dest` and gives it `owned`, which the caller owns and no longer
// holds after. When `dest` cannot be cleared, `owned` is cleared instead and
// `dest` stays as it was.
HRESULT ReplaceVariant(VARIANT* dest, VARIANT& owned);

}  // namespace ovt::platform
