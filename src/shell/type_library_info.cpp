/*
 * Answers ITypeInfo queries about one type in one view by reading its constant table entry.
 * Lookups by identifier or index keep to the rows of the view, using the same FirstRow and
 * FunctionCount as the builders of the descriptions. What the Get methods build is returned
 * through the Release methods, while strings are new BSTRs that the caller frees. To walk from
 * type to type, a caller takes a reference from GetRefTypeOfImplType and turns it into an object
 * with GetRefTypeInfo.
 */
#include "shell/type_library_info.h"

#include <algorithm>

#include "ovt/activation.h"
#include "shell/type_library_descs.h"

namespace ovt::shell::typelib {

namespace {

// Callers may pass null for a string they do not want; null text is handed out as a null BSTR.
void SetText(BSTR* out, const char16_t* text) {
    if (out != nullptr) *out = text != nullptr ? SysAllocString(text) : nullptr;
}

void ClearText(BSTR* out) {
    if (out != nullptr) *out = nullptr;
}

}  // namespace

// IUnknown and ITypeInfo give the same pointer, which keeps the object's COM identity stable. The
// casts matter because the two bases lie at different addresses. No AddRef is needed, as the
// counts are fixed.
HRESULT TypeInfoObject::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ITypeInfo) {
        *object = static_cast<ITypeInfo*>(this);
    } else if (riid == IID_IFuncDocumentation) {
        *object = static_cast<IFuncDocumentation*>(this);
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    return S_OK;
}

size_t TypeInfoObject::FuncCount() const {
    return FunctionCount(entry_, view_);
}

// In the vtable view the search starts after the inherited rows, so a member of the base is found
// through the base's own description.
const platform::MemberInfo* TypeInfoObject::FindMember(MEMBERID memid) const {
    if (entry_.interface == nullptr) return nullptr;
    for (size_t i = FirstRow(entry_, view_); i < entry_.interface->memberCount; ++i) {
        if (entry_.interface->members[i].id == memid) return &entry_.interface->members[i];
    }
    return nullptr;
}

const EnumMember* TypeInfoObject::FindConstant(MEMBERID memid) const {
    // Rejecting smaller identifiers first, MEMBERID_NIL (-1) among them, keeps the subtraction
    // from going negative. 0x40000003 gives offset 3, which must still be below enumCount.
    if (memid < kFirstConstantId) return nullptr;
    const auto offset = static_cast<size_t>(memid - kFirstConstantId);
    return offset < entry_.enumCount ? &entry_.enumMembers[offset] : nullptr;
}

HRESULT TypeInfoObject::GetTypeAttr(TYPEATTR** attr) {
    if (attr == nullptr) return E_INVALIDARG;
    *attr = MakeTypeAttr(entry_, view_, ComponentLibrary().lcid);
    return *attr != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT TypeInfoObject::GetTypeComp(ITypeComp** comp) {
    if (comp != nullptr) *comp = nullptr;
    return E_NOTIMPL;
}

HRESULT TypeInfoObject::GetFuncDesc(UINT index, FUNCDESC** desc) {
    if (desc == nullptr) return E_INVALIDARG;
    *desc = nullptr;
    // The range is checked here so that a null from MakeFuncDesc can only mean that memory ran
    // out.
    if (index >= FuncCount()) return TYPE_E_ELEMENTNOTFOUND;
    *desc = MakeFuncDesc(entry_, index, view_);
    return *desc != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT TypeInfoObject::GetVarDesc(UINT index, VARDESC** desc) {
    if (desc == nullptr) return E_INVALIDARG;
    *desc = nullptr;
    if (index >= entry_.enumCount) return TYPE_E_ELEMENTNOTFOUND;
    *desc = MakeVarDesc(entry_, index);
    return *desc != nullptr ? S_OK : E_OUTOFMEMORY;
}

// The member's own name comes first, then those of its parameters in table order, until maxNames
// is reached. A dual method with two parameters and a retval gives 3 names in the dispatch view
// and 4 in the vtable view.
HRESULT TypeInfoObject::GetNames(MEMBERID memid, BSTR* names, UINT maxNames, UINT* count) {
    if (names == nullptr || count == nullptr) return E_INVALIDARG;
    *count = 0;
    // At least one element is needed below, where the first name is written without a further
    // check.
    if (maxNames == 0) return S_OK;
    if (const EnumMember* constant = FindConstant(memid)) {
        names[0] = SysAllocString(constant->name);
        *count = 1;
        return S_OK;
    }
    const platform::MemberInfo* member = FindMember(memid);
    if (member == nullptr) return TYPE_E_ELEMENTNOTFOUND;
    names[(*count)++] = SysAllocString(member->name);
    for (size_t i = 0; i < member->paramCount && *count < maxNames; ++i) {
        const platform::ParamInfo& p = member->params[i];
        if (ParamInView(entry_, p, view_)) names[(*count)++] = SysAllocString(p.name);
    }
    return S_OK;
}

HRESULT TypeInfoObject::GetRefTypeOfImplType(UINT index, HREFTYPE* ref) {
    if (ref == nullptr) return E_INVALIDARG;
    if (entry_.interface != nullptr) {
        if (index == 0) {
            // A derived interface's vtable follows its base's; every
            // dispatch description derives from IDispatch.
            HREFTYPE base = 0;
            // Setting the low bit moves a dispatch reference to its vtable twin: type 3 has
            // reference 6, its vtable 7. A base that the lookup does not find falls back to
            // IDispatch.
            if (view_ == View::Vtable && entry_.base != nullptr &&
                FindTypeByGuid(*entry_.base->iid, &base)) {
                *ref = VtableOf(base);
                return S_OK;
            }
            *ref = kRefDispatch;
            return S_OK;
        }
        // The vtable of a dual interface, from its dispatch description.
        if (index == ~0u && entry_.dual() && view_ == View::Dispatch) {
            *ref = RefOf(index_, View::Vtable);
            return S_OK;
        }
        // The vtable description also ends here for index -1, so that step leads from dispatch to
        // vtable but not back.
        return TYPE_E_ELEMENTNOTFOUND;
    }
    // Types without a member table, such as classes and the base interfaces, list what they
    // implement or derive from in implTypes.
    if (index >= entry_.implCount) return TYPE_E_ELEMENTNOTFOUND;
    return FindTypeByGuid(*entry_.implTypes[index].iid, ref) ? S_OK : TYPE_E_ELEMENTNOTFOUND;
}

HRESULT TypeInfoObject::GetImplTypeFlags(UINT index, INT* flags) {
    if (flags == nullptr) return E_INVALIDARG;
    if (entry_.interface != nullptr) {
        if (index != 0) return TYPE_E_ELEMENTNOTFOUND;
        *flags = 0;
        return S_OK;
    }
    if (index >= entry_.implCount) return TYPE_E_ELEMENTNOTFOUND;
    *flags = entry_.kind == TKIND_COCLASS ? entry_.implTypes[index].flags : 0;
    return S_OK;
}

HRESULT TypeInfoObject::GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) {
    if (entry_.interface != nullptr) {
        return platform::DispGetIDsOfNames(*entry_.interface, IID_NULL, names, count, ids);
    }
    // Without a member table there are no names to resolve; every identifier is set to
    // MEMBERID_NIL and the call reports an unknown name. A count of 0 succeeds before the pointers
    // are looked at.
    if (count == 0) return S_OK;
    if (names == nullptr || ids == nullptr) return E_INVALIDARG;
    std::fill(ids, ids + count, MEMBERID_NIL);
    return DISP_E_UNKNOWNNAME;
}

HRESULT TypeInfoObject::Invoke(void* instance, MEMBERID memid, WORD flags, DISPPARAMS* params,
                               VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) {
    if (instance == nullptr) return E_INVALIDARG;
    // dual() also implies a member table, so the dereference below holds. Dispatch-only
    // interfaces, classes and enumerations are turned away here.
    if (!entry_.dual()) return DISP_E_MEMBERNOTFOUND;
    return platform::DispInvoke(*entry_.interface, instance, memid, IID_NULL, flags, params, result,
                                excepInfo, argErr);
}

HRESULT TypeInfoObject::GetDocumentation(MEMBERID memid, BSTR* name, BSTR* docString,
                                         DWORD* helpContext, BSTR* helpFile) {
    const char16_t* memberName = nullptr;
    const char16_t* help = nullptr;
    DWORD context = 0;
    // MEMBERID_NIL asks about the type itself. Enumeration constants carry no help context, so
    // theirs stays 0.
    if (memid == MEMBERID_NIL) {
        memberName = entry_.Name();
        help = entry_.Help();
        context = entry_.helpContext;
    } else if (const platform::MemberInfo* member = FindMember(memid)) {
        memberName = member->name;
        help = member->helpString;
        context = member->helpContext;
    } else if (const EnumMember* constant = FindConstant(memid)) {
        memberName = constant->name;
        help = constant->helpString;
    } else {
        // The strings are nulled on failure, so a caller that frees them regardless frees nothing.
        ClearText(name);
        ClearText(docString);
        ClearText(helpFile);
        return TYPE_E_ELEMENTNOTFOUND;
    }
    SetText(name, memberName);
    SetText(docString, help);
    if (helpContext != nullptr) *helpContext = context;
    // The base interfaces have no index in the library and so no help file.
    SetText(helpFile, index_ != kNoIndex ? ComponentLibrary().helpFile : nullptr);
    return S_OK;
}

// Works by index, so it also reaches a row whose identifier an earlier row shares;
// GetDocumentation would stop at the earlier one.
HRESULT TypeInfoObject::GetFuncDocumentation(UINT index, BSTR* name, BSTR* docString,
                                             DWORD* helpContext) {
    if (index >= FuncCount()) {
        ClearText(name);
        ClearText(docString);
        return TYPE_E_ELEMENTNOTFOUND;
    }
    // With 4 inherited rows, index 1 is row 5 in the vtable view and row 1 in the dispatch view.
    const platform::MemberInfo& member = entry_.interface->members[FirstRow(entry_, view_) + index];
    SetText(name, member.name);
    SetText(docString, member.helpString);
    if (helpContext != nullptr) *helpContext = member.helpContext;
    return S_OK;
}

HRESULT TypeInfoObject::GetDllEntry(MEMBERID, INVOKEKIND, BSTR* dllName, BSTR* name,
                                    WORD* ordinal) {
    ClearText(dllName);
    ClearText(name);
    if (ordinal != nullptr) *ordinal = 0;
    return E_NOTIMPL;  // no module functions
}

HRESULT TypeInfoObject::GetRefTypeInfo(HREFTYPE ref, ITypeInfo** info) {
    if (info == nullptr) return E_INVALIDARG;
    // The object is handed out without AddRef, since its count is fixed.
    TypeInfoObject* found = TypeInfoOf(ref);
    *info = found;
    return found != nullptr ? S_OK : TYPE_E_ELEMENTNOTFOUND;
}

HRESULT TypeInfoObject::AddressOfMember(MEMBERID, INVOKEKIND, void** address) {
    if (address != nullptr) *address = nullptr;
    return E_NOTIMPL;
}

HRESULT TypeInfoObject::CreateInstance(IUnknown* outer, REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (entry_.kind != TKIND_COCLASS) return TYPE_E_WRONGTYPEKIND;
    // A class's table identifier serves as its CLSID; the caller owns the new object's reference.
    return CoCreateInstance(entry_.Guid(), outer, CLSCTX_INPROC_SERVER, riid, object);
}

HRESULT TypeInfoObject::GetMops(MEMBERID, BSTR* mops) {
    if (mops == nullptr) return E_INVALIDARG;
    *mops = nullptr;
    return S_OK;
}

HRESULT TypeInfoObject::GetContainingTypeLib(ITypeLib** lib, UINT* index) {
    if (lib == nullptr) return E_INVALIDARG;
    *lib = nullptr;
    if (index_ == kNoIndex) return E_NOTIMPL;  // the base interfaces are not the component's
    *lib = ComponentTypeLib();
    if (index != nullptr) *index = index_;
    return S_OK;
}

void TypeInfoObject::ReleaseTypeAttr(TYPEATTR* attr) {
    FreeTypeAttr(attr);
}
// The parameter array and nested types go with the description, so pointers taken from it end
// here.
void TypeInfoObject::ReleaseFuncDesc(FUNCDESC* desc) {
    FreeFuncDesc(desc);
}
void TypeInfoObject::ReleaseVarDesc(VARDESC* desc) {
    FreeVarDesc(desc);
}

}  // namespace ovt::shell::typelib
