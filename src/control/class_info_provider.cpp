#include "control/class_info_provider.h"

#include "platform/com/type_library_registry.h"

namespace ovt::control {

HRESULT ClassInfoProvider::GetClassInfo(ITypeInfo** info) {
    if (info == nullptr) return E_POINTER;
    *info = nullptr;
    // The component's type library, which its library announced when it was loaded.
    return platform::FindTypeInfoOfGuid(coclass_, info);
}

HRESULT ClassInfoProvider::GetGUID(DWORD kind, GUID* guid) {
    if (guid == nullptr) return E_POINTER;
    *guid = GUID_NULL;
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) return E_INVALIDARG;
    ITypeInfo* coclass = nullptr;
    HRESULT hr = GetClassInfo(&coclass);
    if (FAILED(hr)) return hr;
    TYPEATTR* attr = nullptr;
    hr = coclass->GetTypeAttr(&attr);
    const UINT implemented = SUCCEEDED(hr) ? attr->cImplTypes : 0;
    if (attr != nullptr) coclass->ReleaseTypeAttr(attr);
    constexpr INT kDefaultSource = IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE;
    hr = E_UNEXPECTED;  // a class that names no default source
    for (UINT i = 0; i < implemented && FAILED(hr); ++i) {
        INT flags = 0;
        HREFTYPE ref = 0;
        ITypeInfo* source = nullptr;
        if (FAILED(coclass->GetImplTypeFlags(i, &flags)) ||
            (flags & kDefaultSource) != kDefaultSource ||
            FAILED(coclass->GetRefTypeOfImplType(i, &ref)) ||
            FAILED(coclass->GetRefTypeInfo(ref, &source))) {
            continue;
        }
        TYPEATTR* sourceAttr = nullptr;
        if (SUCCEEDED(source->GetTypeAttr(&sourceAttr))) {
            *guid = sourceAttr->guid;
            source->ReleaseTypeAttr(sourceAttr);
            hr = S_OK;
        }
        source->Release();
    }
    coclass->Release();
    return hr;
}

}  // namespace ovt::control
