// Text properties of the component's objects: host text is taken up to its
// first NUL character; reads hand out a copy.
#pragma once

#include <string>

#include "ovt/oleauto.h"

namespace ovt::objects {

inline std::u16string TextUpToNul(BSTR value) {
    if (value == nullptr) return {};
    const UINT length = SysStringLen(value);
    UINT n = 0;
    while (n < length && value[n] != 0) ++n;
    return std::u16string(value, n);
}

inline HRESULT CopyText(const std::u16string& field, BSTR* value) {
    if (value == nullptr) return E_POINTER;
    *value = SysAllocStringLen(field.data(), static_cast<UINT>(field.size()));
    return *value != nullptr ? S_OK : E_OUTOFMEMORY;
}

}  // namespace ovt::objects
