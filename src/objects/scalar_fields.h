// Number, state and flag properties of the component's objects: a read copies
// the value out (E_POINTER when no place is given for it).
#pragma once

#include "ovt/oleauto.h"

namespace ovt::objects {

template <class Field, class Value>
inline HRESULT CopyValue(const Field& field, Value* value) {
    if (value == nullptr) return E_POINTER;
    *value = field;
    return S_OK;
}

inline HRESULT CopyFlag(bool field, VARIANT_BOOL* value) {
    return CopyValue(field ? VARIANT_TRUE : VARIANT_FALSE, value);
}

}  // namespace ovt::objects
