// Text and Tag properties of the component's objects. Reads hand out a copy.
// A write to a property of a user or a message keeps the host's text up to
// its first NUL character (TextUpToNul); a write to a setting of the server
// keeps it whole (WholeText), so that a read gives back exactly what was
// written, while every use of a setting on the wire or in the saved control
// ends at its first NUL.
#pragma once

#include <string>

#include "ovt/oleauto.h"
#include "smtp/text_conversions.h"

namespace ovt::objects {

inline std::u16string TextUpToNul(BSTR value) {
    return smtp::HostTextUpToNul(value);
}

inline std::u16string WholeText(BSTR value) {
    return value != nullptr ? std::u16string(value, SysStringLen(value)) : std::u16string();
}

inline HRESULT CopyText(const std::u16string& field, BSTR* value) {
    if (value == nullptr) return E_POINTER;
    *value = SysAllocStringLen(field.data(), static_cast<UINT>(field.size()));
    return *value != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Tag properties: a read hands out a copy (nothing when no place is given), a
// write replaces the stored value with a copy of the new one.
inline HRESULT CopyVariant(const VARIANT& field, VARIANT* value) {
    if (value == nullptr) return S_OK;
    VariantInit(value);
    return VariantCopy(value, &field);
}

inline HRESULT StoreVariant(VARIANT& field, const VARIANT& value) {
    VARIANT copy;
    VariantInit(&copy);
    const HRESULT hr = VariantCopy(&copy, &value);
    if (FAILED(hr)) return hr;
    VariantClear(&field);
    field = copy;
    return S_OK;
}

}  // namespace ovt::objects
