// What the component's type library describes, as constant tables.
//
// Interfaces take their name, identifier, help string and members from the
// member tables that late binding reads (platform/dispatch_table.h); the
// type library adds what those tables do not hold: enumerations, classes and
// the library's own attributes.
#pragma once

#include <cstddef>

#include "ovt/typeinfo.h"
#include "platform/com/dispatch_table.h"

namespace ovt::shell::typelib {

struct EnumMember {
    const char16_t* name;
    LONG value;
    const char16_t* helpString;
};

// An interface a class implements, found by its identifier among the
// library's types (or IUnknown / IDispatch).
struct ImplementedType {
    const IID* iid;
    INT flags;  // IMPLTYPEFLAG_*
};

struct TypeEntry {
    TYPEKIND kind;  // TKIND_DISPATCH for dual and dispatch-only interfaces alike
    // Interfaces: the member table, which names the interface. Null otherwise.
    const platform::InterfaceInfo* interface;
    // Enumerations and classes (interfaces take these from their table).
    const char16_t* name;
    const GUID* guid;  // null for enumerations, which have no identifier
    const char16_t* helpString;
    DWORD helpContext;
    WORD typeFlags;
    const EnumMember* enumMembers;
    size_t enumCount;
    const ImplementedType* implTypes;
    size_t implCount;
    // A dual interface derived from another of the library's: the base's
    // table, whose rows begin this interface's own table. Its dispatch
    // description lists every row; its vtable description only its own,
    // after the base's slots.
    const platform::InterfaceInfo* base = nullptr;

    bool dual() const { return interface != nullptr && interface->dual; }
    size_t InheritedRows() const { return base != nullptr ? base->memberCount : 0; }
    const char16_t* Name() const { return interface != nullptr ? interface->name : name; }
    const char16_t* Help() const {
        return interface != nullptr ? interface->helpString : helpString;
    }
    const GUID& Guid() const {
        if (interface != nullptr) return *interface->iid;
        return guid != nullptr ? *guid : GUID_NULL;
    }
};

struct LibraryEntry {
    const char16_t* name;
    const GUID* guid;
    WORD majorVersion;
    WORD minorVersion;
    LCID lcid;
    const char16_t* helpString;
    const char16_t* helpFile;
    DWORD helpContext;
    WORD flags;  // LIBFLAG_*
    const TypeEntry* types;
    size_t typeCount;
};

// The component's type library, its types in their published order.
const LibraryEntry& ComponentLibrary();

// Enumeration constants have member identifiers from this base upwards, in
// their declared order.
inline constexpr MEMBERID kFirstConstantId = 0x40000000;

}  // namespace ovt::shell::typelib
