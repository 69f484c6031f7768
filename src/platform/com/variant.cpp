// Variants: initialising, clearing, copying and dereferencing.
//
// A variant owns its BSTR and one reference on its interface pointer; a
// by-reference variant owns nothing, it only points at storage of its holder.
#include "ovt/oleauto.h"
#include "ovt/unknwn.h"
#include "platform/com/variant_types.h"

namespace {

bool IsValidType(VARTYPE vt) {
    if ((vt & VT_BYREF) == 0) return ovt::platform::IsValueType(vt);
    const VARTYPE base = vt & ~VT_BYREF;
    return base == VT_VARIANT ||
           (base != VT_EMPTY && base != VT_NULL && ovt::platform::IsValueType(base));
}

// Fills `view` with the value a by-reference variant points at, without
// taking ownership of anything: the result must be deep-copied to be kept.
HRESULT ReadThroughReference(const VARIANT& src, VARIANT* view) {
    const VARTYPE base = src.vt & ~VT_BYREF;
    if (src.byref == nullptr) return E_INVALIDARG;
    if (base == VT_VARIANT) {
        *view = *src.pvarVal;
        return S_OK;
    }
    VariantInit(view);
    switch (base) {
        case VT_I1:
        case VT_UI1:
            view->bVal = *src.pbVal;
            break;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            view->iVal = *src.piVal;
            break;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_ERROR:
            view->lVal = *src.plVal;
            break;
        case VT_R4:
            view->fltVal = *src.pfltVal;
            break;
        case VT_I8:
        case VT_UI8:
        case VT_CY:
            view->llVal = *src.pllVal;
            break;
        case VT_R8:
        case VT_DATE:
            view->dblVal = *src.pdblVal;
            break;
        case VT_BSTR:
            view->bstrVal = *src.pbstrVal;
            break;
        case VT_DISPATCH:
        case VT_UNKNOWN:
            view->punkVal = *src.ppunkVal;
            break;
        default:
            return DISP_E_BADVARTYPE;
    }
    view->vt = base;
    return S_OK;
}

}  // namespace

void VariantInit(VARIANT* v) {
    if (v == nullptr) return;
    v->vt = VT_EMPTY;
    v->wReserved1 = v->wReserved2 = v->wReserved3 = 0;
    v->llVal = 0;  // the widest member covers the whole value
}

HRESULT VariantClear(VARIANT* v) {
    if (v == nullptr) return E_INVALIDARG;
    if (!IsValidType(v->vt)) return DISP_E_BADVARTYPE;
    switch (v->vt) {
        case VT_BSTR:
            SysFreeString(v->bstrVal);
            break;
        case VT_DISPATCH:
        case VT_UNKNOWN:
            if (v->punkVal != nullptr) v->punkVal->Release();
            break;
        default:
            break;
    }
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
    if (dest == nullptr || src == nullptr) return E_INVALIDARG;
    if (dest == src) return S_OK;
    if (!IsValidType(src->vt)) return DISP_E_BADVARTYPE;

    // Own the copy before clearing `dest`: a failure then leaves `dest` as it
    // was, and an interface that `dest` holds too cannot go away in between.
    VARIANT copy = *src;
    if (src->vt == VT_BSTR && src->bstrVal != nullptr) {
        copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(src->bstrVal),
                                             SysStringByteLen(src->bstrVal));
        if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
    } else if ((src->vt == VT_DISPATCH || src->vt == VT_UNKNOWN) && src->punkVal != nullptr) {
        src->punkVal->AddRef();
    }
    return ovt::platform::ReplaceVariant(dest, copy);
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src) {
    if (dest == nullptr || src == nullptr) return E_INVALIDARG;
    if ((src->vt & VT_BYREF) == 0) return VariantCopy(dest, src);
    if (!IsValidType(src->vt)) return DISP_E_BADVARTYPE;

    VARIANT view;
    HRESULT hr = ReadThroughReference(*src, &view);
    if (FAILED(hr)) return hr;
    // `dest` may be `src` itself, or the variant it points at: copy into a
    // temporary and only then replace what `dest` holds.
    VARIANT copy;
    VariantInit(&copy);
    hr = VariantCopy(&copy, &view);
    if (FAILED(hr)) return hr;
    return ovt::platform::ReplaceVariant(dest, copy);
}

namespace ovt::platform {

bool IsValueType(VARTYPE vt) {
    switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
        case VT_I1:
        case VT_UI1:
        case VT_I2:
        case VT_UI2:
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_I8:
        case VT_UI8:
        case VT_R4:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
        case VT_BOOL:
        case VT_ERROR:
        case VT_BSTR:
        case VT_DISPATCH:
        case VT_UNKNOWN:
            return true;
        default:
            return false;
    }
}

HRESULT ReplaceVariant(VARIANT* dest, VARIANT& owned) {
    const HRESULT cleared = VariantClear(dest);
    if (FAILED(cleared)) {
        VariantClear(&owned);
        return cleared;
    }
    *dest = owned;
    return S_OK;
}

}  // namespace ovt::platform
