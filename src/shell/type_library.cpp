// The type library object, the type description objects it hands out, and
// the library's announcement to the platform.
#include "shell/type_library.h"

#include <memory>
#include <new>
#include <vector>

#include "platform/com/simple_object.h"
#include "platform/com/type_library_registry.h"
#include "shell/type_library_info.h"

namespace ovt::shell::typelib {

namespace {

// Presents the constant tables behind ComponentLibrary() as an ITypeLib and hands out the
// ITypeInfo objects for the types in them. The same index selects a row of lib.types and its
// object in Objects(), and an HREFTYPE packs that index together with a view, which TypeInfoOf
// unpacks. Type descriptions are handed out without AddRef, because their counts are constant and
// Objects() owns them. A load-time function announces the library to the platform, and its
// counterpart withdraws it at unload.
constexpr ImplementedType kDispatchBase[] = {{&IID_IUnknown, 0}};
constexpr TypeEntry kUnknownEntry = {
    TKIND_INTERFACE, nullptr, u"IUnknown", &IID_IUnknown, nullptr, 0, 0, nullptr, 0, nullptr, 0};
// IUnknown and IDispatch have no row in the library's table, so these entries stand in for one.
// IDispatch lists IUnknown as its one implemented type; IUnknown lists none, which ends the chain.
constexpr TypeEntry kDispatchEntry = {
    TKIND_INTERFACE, nullptr, u"IDispatch", &IID_IDispatch, nullptr, 0, 0, nullptr, 0,
    kDispatchBase,   1};

// Both vectors run parallel to lib.types, so a type without a vtable description still takes a
// null slot to keep later indices aligned. Growing a vector moves only the unique_ptrs; the
// objects stay where they are, and pointers to them remain valid.
struct TypeInfoObjects {
    std::vector<std::unique_ptr<TypeInfoObject>> dispatch;  // one per type, by index
    std::vector<std::unique_ptr<TypeInfoObject>> vtable;    // dual interfaces only; else null
    TypeInfoObject unknown{kUnknownEntry, TypeInfoObject::kNoIndex, View::Dispatch};
    TypeInfoObject dispatchBase{kDispatchEntry, TypeInfoObject::kNoIndex, View::Dispatch};

    TypeInfoObjects() {
        const LibraryEntry& lib = ComponentLibrary();
        for (size_t i = 0; i < lib.typeCount; ++i) {
            const TypeEntry& t = lib.types[i];
            const auto index = static_cast<UINT>(i);
            dispatch.push_back(std::make_unique<TypeInfoObject>(t, index, View::Dispatch));
            vtable.push_back(t.dual() ? std::make_unique<TypeInfoObject>(t, index, View::Vtable)
                                      : nullptr);
        }
    }
};

// The set is built on the first call. Initialization of a local static runs once even when several
// threads arrive together.
TypeInfoObjects& Objects() {
    static TypeInfoObjects objects;
    return objects;
}

bool SameName(const char16_t* a, const char16_t* b) {
    return platform::NamesEqual(a, b);
}

// Copies the library's spelling of a name over `name` (the same length).
void Respell(LPOLESTR name, const char16_t* spelling) {
    // Writing stops at the end of the shorter string, so the caller's terminator is never
    // overwritten. The caller's buffer itself is changed.
    for (; *name != 0 && *spelling != 0; ++name, ++spelling) *name = *spelling;
}

// A null `out` means the caller does not want that text. A null `text` gives a null BSTR, and a
// string allocated here is the caller's to free.
void SetText(BSTR* out, const char16_t* text) {
    if (out != nullptr) *out = text != nullptr ? SysAllocString(text) : nullptr;
}

class TypeLibObject final : public platform::LibraryLifetimeObject<ITypeLib, IID_ITypeLib> {
  public:
    UINT GetTypeInfoCount() override { return static_cast<UINT>(ComponentLibrary().typeCount); }

    // The result is the dispatch description, even for a dual interface; the vtable one is reached
    // through a reference. An index past the end stores null as well as returning the error.
    HRESULT GetTypeInfo(UINT index, ITypeInfo** info) override {
        if (info == nullptr) return E_INVALIDARG;
        *info = index < GetTypeInfoCount() ? Objects().dispatch[index].get() : nullptr;
        return *info != nullptr ? S_OK : TYPE_E_ELEMENTNOTFOUND;
    }

    HRESULT GetTypeInfoType(UINT index, TYPEKIND* kind) override {
        if (kind == nullptr) return E_INVALIDARG;
        if (index >= GetTypeInfoCount()) return TYPE_E_ELEMENTNOTFOUND;
        *kind = ComponentLibrary().types[index].kind;
        return S_OK;
    }

    HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) override {
        if (info == nullptr) return E_INVALIDARG;
        *info = nullptr;
        // Guid() answers GUID_NULL for an enumeration, so without this test a null identifier
        // would match the first enumeration in the table.
        if (guid == GUID_NULL) return TYPE_E_ELEMENTNOTFOUND;
        const LibraryEntry& lib = ComponentLibrary();
        for (size_t i = 0; i < lib.typeCount; ++i) {
            if (lib.types[i].Guid() == guid) {
                *info = Objects().dispatch[i].get();
                return S_OK;
            }
        }
        return TYPE_E_ELEMENTNOTFOUND;
    }

    // The caller owns the structure until it passes it to ReleaseTLibAttr, whose delete matches
    // this new. The nothrow form turns a failed allocation into E_OUTOFMEMORY instead of an
    // exception crossing the COM call.
    HRESULT GetLibAttr(TLIBATTR** attr) override {
        if (attr == nullptr) return E_INVALIDARG;
        const LibraryEntry& lib = ComponentLibrary();
        *attr = new (std::nothrow)
            TLIBATTR{*lib.guid, lib.lcid, SYS_LINUX, lib.majorVersion, lib.minorVersion, lib.flags};
        return *attr != nullptr ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT GetTypeComp(ITypeComp** comp) override {
        if (comp != nullptr) *comp = nullptr;
        return E_NOTIMPL;
    }

    HRESULT GetDocumentation(INT index, BSTR* name, BSTR* docString, DWORD* helpContext,
                             BSTR* helpFile) override {
        const LibraryEntry& lib = ComponentLibrary();
        // Index -1 asks about the library itself. Other valid indices go to the type's own object
        // with MEMBERID_NIL, which means the type and not one of its members.
        if (index == -1) {
            SetText(name, lib.name);
            SetText(docString, lib.helpString);
            if (helpContext != nullptr) *helpContext = lib.helpContext;
            SetText(helpFile, lib.helpFile);
            return S_OK;
        }
        if (index < 0 || static_cast<UINT>(index) >= GetTypeInfoCount()) {
            return TYPE_E_ELEMENTNOTFOUND;
        }
        return Objects().dispatch[index]->GetDocumentation(MEMBERID_NIL, name, docString,
                                                           helpContext, helpFile);
    }

    // The hash argument is ignored. A name that is not found is still S_OK, with `found` FALSE and
    // the buffer untouched.
    HRESULT IsName(LPOLESTR name, ULONG, BOOL* found) override {
        if (name == nullptr || found == nullptr) return E_INVALIDARG;
        const char16_t* spelling = FindSpelling(name);
        *found = spelling != nullptr ? TRUE : FALSE;
        if (spelling != nullptr) Respell(name, spelling);
        return S_OK;
    }

    HRESULT FindName(LPOLESTR name, ULONG, ITypeInfo** infos, MEMBERID* ids,
                     USHORT* found) override {
        if (name == nullptr || infos == nullptr || ids == nullptr || found == nullptr) {
            return E_INVALIDARG;
        }
        // `found` carries the capacity of both arrays on entry and the number of filled entries on
        // return. A capacity of 0 therefore returns S_OK with no matches.
        const USHORT wanted = *found;
        USHORT count = 0;
        const LibraryEntry& lib = ComponentLibrary();
        for (size_t i = 0; i < lib.typeCount && count < wanted; ++i) {
            const TypeEntry& t = lib.types[i];
            // MEMBERID_NIL stays in place when the type's own name matches. That match also skips
            // the two searches below, so a type yields at most one entry.
            MEMBERID id = MEMBERID_NIL;
            bool match = SameName(t.Name(), name);
            // A member is found in the interface that declares it.
            for (size_t m = t.InheritedRows();
                 !match && t.interface != nullptr && m < t.interface->memberCount; ++m) {
                if (SameName(t.interface->members[m].name, name)) {
                    match = true;
                    id = t.interface->members[m].id;
                }
            }
            // A constant's identifier comes from its position, not its value: "Allow" is at
            // position 1 of SmtpActions, so it gets 0x40000000 + 1 = 0x40000001.
            for (size_t c = 0; !match && c < t.enumCount; ++c) {
                if (SameName(t.enumMembers[c].name, name)) {
                    match = true;
                    id = kFirstConstantId + static_cast<MEMBERID>(c);
                }
            }
            if (match) {
                infos[count] = Objects().dispatch[i].get();
                ids[count] = id;
                ++count;
            }
        }
        *found = count;
        return S_OK;
    }

    void ReleaseTLibAttr(TLIBATTR* attr) override { delete attr; }

  private:
    // The library's spelling of a type, member, constant or parameter name.
    static const char16_t* FindSpelling(const char16_t* name) {
        // The first match wins, in table order, and within a type its name comes before its
        // constants, members and parameters. The returned pointer leads into the constant tables
        // and must not be freed.
        const LibraryEntry& lib = ComponentLibrary();
        if (SameName(lib.name, name)) return lib.name;
        for (size_t i = 0; i < lib.typeCount; ++i) {
            const TypeEntry& t = lib.types[i];
            if (SameName(t.Name(), name)) return t.Name();
            for (size_t c = 0; c < t.enumCount; ++c) {
                if (SameName(t.enumMembers[c].name, name)) return t.enumMembers[c].name;
            }
            for (size_t m = 0; t.interface != nullptr && m < t.interface->memberCount; ++m) {
                const platform::MemberInfo& member = t.interface->members[m];
                if (SameName(member.name, name)) return member.name;
                for (size_t p = 0; p < member.paramCount; ++p) {
                    if (SameName(member.params[p].name, name)) return member.params[p].name;
                }
            }
        }
        return nullptr;
    }
};

TypeLibObject g_typeLib;

HRESULT ProvideTypeLib(ITypeLib** lib) {
    return GetComponentTypeLib(lib);
}

// Runs while the shared library is being loaded, before a client can call into it. Only the
// function's address is registered; the type description objects are still built on first use.
__attribute__((constructor)) void AnnounceTypeLibrary() {
    platform::RegisterTypeLibProvider(&ProvideTypeLib);
}
// Must pass the same function as the registration. Without this the platform would keep a pointer
// into code that is no longer mapped after unload.
__attribute__((destructor)) void WithdrawTypeLibrary() {
    platform::UnregisterTypeLibProvider(&ProvideTypeLib);
}

}  // namespace

// Even references name dispatch descriptions and odd ones vtable descriptions: 7 gives index 3 and
// the vtable object. An odd reference to a type that is not dual gives null. The two base
// references are tested first, since halving them gives an index far past the table.
TypeInfoObject* TypeInfoOf(HREFTYPE ref) {
    if (ref == kRefUnknown) return &Objects().unknown;
    if (ref == kRefDispatch) return &Objects().dispatchBase;
    const size_t index = ref / 2;
    if (index >= ComponentLibrary().typeCount) return nullptr;
    return (ref % 2 == 0 ? Objects().dispatch : Objects().vtable)[index].get();
}

// Searches the library's own types only, and writes the outputs only on success. The reference is
// to the dispatch view; VtableOf turns it into the vtable one.
bool FindTypeByName(const char16_t* name, HREFTYPE* ref, TYPEKIND* kind) {
    const LibraryEntry& lib = ComponentLibrary();
    for (size_t i = 0; i < lib.typeCount; ++i) {
        if (SameName(lib.types[i].Name(), name)) {
            *ref = RefOf(i, View::Dispatch);
            *kind = lib.types[i].kind;
            return true;
        }
    }
    return false;
}

bool FindTypeByGuid(REFGUID guid, HREFTYPE* ref) {
    if (guid == IID_IUnknown) {
        *ref = kRefUnknown;
        return true;
    }
    if (guid == IID_IDispatch) {
        *ref = kRefDispatch;
        return true;
    }
    const LibraryEntry& lib = ComponentLibrary();
    for (size_t i = 0; i < lib.typeCount; ++i) {
        // Enumerations have neither an identifier nor a member table. Skipping them keeps
        // GUID_NULL from resolving to one of them.
        if (lib.types[i].guid != nullptr || lib.types[i].interface != nullptr) {
            if (lib.types[i].Guid() == guid) {
                *ref = RefOf(i, View::Dispatch);
                return true;
            }
        }
    }
    return false;
}

ITypeLib* ComponentTypeLib() {
    return &g_typeLib;
}

}  // namespace ovt::shell::typelib

namespace ovt::shell {

// The pointer is handed out without AddRef, since the library object is a static that is not
// counted.
HRESULT GetComponentTypeLib(ITypeLib** lib) {
    if (lib == nullptr) return E_POINTER;
    *lib = typelib::ComponentTypeLib();
    return S_OK;
}

}  // namespace ovt::shell
