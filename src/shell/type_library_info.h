// The type descriptions of the component's type library, as ITypeInfo.
//
// Each type of the library has one object; a dual interface has a second one
// for its vtable (TKIND_INTERFACE), reached with GetRefTypeOfImplType(-1) from
// its dispatch description. IUnknown and IDispatch, which the library's types
// derive from or list, have objects of their own. The objects live as long as
// the library is loaded: their reference counts are not kept.
#pragma once

#include <cstddef>

#include "ovt/typeinfo.h"
#include "shell/type_library_types.h"

namespace ovt::shell::typelib {

enum class View : uint8_t { Dispatch, Vtable };

// References between type descriptions (HREFTYPE): a type of the library by
// its index and view, or one of the base interfaces.
inline constexpr HREFTYPE kRefUnknown = 0x80000000;
inline constexpr HREFTYPE kRefDispatch = 0x80000001;
constexpr HREFTYPE RefOf(size_t index, View view) {
    return static_cast<HREFTYPE>(index * 2 + (view == View::Vtable ? 1 : 0));
}
// The vtable description of the dual interface a dispatch reference names.
constexpr HREFTYPE VtableOf(HREFTYPE dispatch) {
    return dispatch | 1;
}

class TypeInfoObject final : public ITypeInfo, public IFuncDocumentation {
  public:
    // `index` is the type's place in the library; kNoIndex for the base interfaces.
    static constexpr UINT kNoIndex = ~0u;
    TypeInfoObject(const TypeEntry& entry, UINT index, View view)
        : entry_(entry), index_(index), view_(view) {}

    // IUnknown
    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }

    // ITypeInfo
    HRESULT GetTypeAttr(TYPEATTR** attr) override;
    HRESULT GetTypeComp(ITypeComp** comp) override;
    HRESULT GetFuncDesc(UINT index, FUNCDESC** desc) override;
    HRESULT GetVarDesc(UINT index, VARDESC** desc) override;
    HRESULT GetNames(MEMBERID memid, BSTR* names, UINT maxNames, UINT* count) override;
    HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* ref) override;
    HRESULT GetImplTypeFlags(UINT index, INT* flags) override;
    HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override;
    HRESULT Invoke(void* instance, MEMBERID memid, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excepInfo, UINT* argErr) override;
    HRESULT GetDocumentation(MEMBERID memid, BSTR* name, BSTR* docString, DWORD* helpContext,
                             BSTR* helpFile) override;
    HRESULT GetDllEntry(MEMBERID memid, INVOKEKIND kind, BSTR* dllName, BSTR* name,
                        WORD* ordinal) override;
    HRESULT GetRefTypeInfo(HREFTYPE ref, ITypeInfo** info) override;
    HRESULT AddressOfMember(MEMBERID memid, INVOKEKIND kind, void** address) override;
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override;
    HRESULT GetMops(MEMBERID memid, BSTR* mops) override;
    HRESULT GetContainingTypeLib(ITypeLib** lib, UINT* index) override;
    void ReleaseTypeAttr(TYPEATTR* attr) override;
    void ReleaseFuncDesc(FUNCDESC* desc) override;
    void ReleaseVarDesc(VARDESC* desc) override;

    // IFuncDocumentation
    HRESULT GetFuncDocumentation(UINT index, BSTR* name, BSTR* docString,
                                 DWORD* helpContext) override;

    const TypeEntry& entry() const { return entry_; }
    View view() const { return view_; }

  private:
    size_t FuncCount() const;
    // The first member row with that identifier, or null.
    const platform::MemberInfo* FindMember(MEMBERID memid) const;
    const EnumMember* FindConstant(MEMBERID memid) const;

    const TypeEntry& entry_;
    UINT index_;
    View view_;
};

// The description a reference names; null when it names none.
TypeInfoObject* TypeInfoOf(HREFTYPE ref);
// The reference of a type of the library (or a base interface) by name or by
// identifier; false when there is none.
bool FindTypeByName(const char16_t* name, HREFTYPE* ref, TYPEKIND* kind);
bool FindTypeByGuid(REFGUID guid, HREFTYPE* ref);

// The component's type library (not counted, like its type descriptions).
ITypeLib* ComponentTypeLib();

}  // namespace ovt::shell::typelib
