// Member tables: one table per interface names each member, its dispatch
// identifier, kind, parameters, help string and help context. Late binding
// (GetIDsOfNames, Invoke) and the type library read the same table.
//
// A table row for a vtable member is made with OVT_MEMBER, which generates the
// call from the member's C++ signature; the declared variant types in the row
// say how arguments are coerced and how the result travels.
#pragma once

#include <tuple>
#include <type_traits>

#include "ovt/unknwn.h"

namespace ovt::platform {

enum class MemberKind : uint8_t { Method = 1, PropertyGet = 2, PropertyPut = 4 };

enum ParamFlag : uint8_t { ParamIn = 1, ParamOut = 2, ParamRetval = 8 };

struct ParamInfo {
    const char16_t* name;
    VARTYPE vt;                // VT_I4, VT_BSTR, ...; VT_BYREF | x for by-reference parameters
    const char16_t* typeName;  // enumeration or interface name, null for plain types
    uint8_t flags;
};

// Calls the member with coerced arguments (declared order, retval excluded)
// and stores the retval, if any, into `result` (already initialised).
using InvokeThunk = HRESULT (*)(void* object, VARIANT* args, VARIANT* result);

struct MemberInfo {
    const char16_t* name;
    DISPID id;
    MemberKind kind;
    const ParamInfo* params;  // declared parameters, retval last
    uint8_t paramCount;
    const char16_t* helpString;
    DWORD helpContext;
    InvokeThunk invoke;          // null for members of dispatch-only interfaces
    bool returnsHresult = true;  // false for members declared without a result
};

struct InterfaceInfo {
    const char16_t* name;
    const IID* iid;
    bool dual;  // false: a dispatch-only interface
    const char16_t* helpString;
    const MemberInfo* members;
    size_t memberCount;
};

// Late binding over a member table. `object` is the interface pointer the
// table's thunks were made for.
HRESULT DispGetIDsOfNames(const InterfaceInfo& table, REFIID riid, LPOLESTR* names, UINT count,
                          DISPID* ids);
HRESULT DispInvoke(const InterfaceInfo& table, void* object, DISPID id, REFIID riid, WORD flags,
                   DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr);

// Case-insensitive (ASCII) comparison of two NUL-terminated names.
bool NamesEqual(const char16_t* a, const char16_t* b);

namespace dispatch_detail {

template <class T>
struct MemberTraits;
template <class C, class... A>
struct MemberTraits<HRESULT (C::*)(A...)> {
    using Class = C;
    using Args = std::tuple<A...>;
    static constexpr size_t arity = sizeof...(A);
};

template <class T>
T ArgFromVariant(VARIANT& v) {
    if constexpr (std::is_same_v<T, VARIANT>) {
        return v;
    } else if constexpr (std::is_same_v<T, BSTR>) {
        return v.bstrVal;
    } else if constexpr (std::is_same_v<T, double>) {
        return v.dblVal;
    } else if constexpr (std::is_same_v<T, VARIANT_BOOL> || std::is_same_v<T, SHORT>) {
        return v.iVal;
    } else if constexpr (std::is_enum_v<T> || std::is_same_v<T, LONG>) {
        return static_cast<T>(v.lVal);
    } else if constexpr (std::is_pointer_v<T>) {
        return static_cast<T>(v.pdispVal);
    } else {
        static_assert(sizeof(T) == 0, "argument type without a variant form");
    }
}

template <class T>
void StoreResult(T& value, VARIANT* result) {
    if constexpr (std::is_same_v<T, VARIANT>) {
        *result = value;
    } else if constexpr (std::is_same_v<T, BSTR>) {
        result->vt = VT_BSTR;
        result->bstrVal = value;
    } else if constexpr (std::is_same_v<T, double>) {
        result->vt = VT_R8;  // the caller retags VT_DATE members
        result->dblVal = value;
    } else if constexpr (std::is_same_v<T, VARIANT_BOOL>) {
        result->vt = VT_BOOL;
        result->boolVal = value;
    } else if constexpr (std::is_same_v<T, SHORT>) {
        result->vt = VT_I2;
        result->iVal = value;
    } else if constexpr (std::is_enum_v<T> || std::is_same_v<T, LONG>) {
        result->vt = VT_I4;
        result->lVal = static_cast<LONG>(value);
    } else if constexpr (std::is_pointer_v<T>) {
        result->vt = VT_DISPATCH;
        result->pdispVal = value;  // interfaces of the table all derive from IDispatch
    } else {
        static_assert(sizeof(T) == 0, "result type without a variant form");
    }
}

template <class T>
void InitRetval(T& value) {
    if constexpr (std::is_same_v<T, VARIANT>) {
        VariantInit(&value);
    } else {
        value = T{};
    }
}

// Whether the last parameter is the retval (an out pointer other than BSTR).
template <class Tuple>
struct LastIsRetval : std::false_type {};
template <class... A>
requires(sizeof...(A) > 0) struct LastIsRetval<std::tuple<A...>> {
    using Last = std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>;
    static constexpr bool value = std::is_pointer_v<Last> && !std::is_same_v<Last, BSTR>;
};

template <auto Member, size_t... I>
HRESULT CallMember(void* object, VARIANT* args, VARIANT* result, std::index_sequence<I...>) {
    using Traits = MemberTraits<decltype(Member)>;
    using Args = typename Traits::Args;
    auto* self = static_cast<typename Traits::Class*>(object);
    if constexpr (LastIsRetval<Args>::value) {
        using Ret = std::remove_pointer_t<typename LastIsRetval<Args>::Last>;
        Ret value;
        InitRetval(value);
        HRESULT hr =
            (self->*Member)(ArgFromVariant<std::tuple_element_t<I, Args>>(args[I])..., &value);
        if (SUCCEEDED(hr)) StoreResult(value, result);
        return hr;
    } else {
        (void)result;
        (void)args;
        return (self->*Member)(ArgFromVariant<std::tuple_element_t<I, Args>>(args[I])...);
    }
}

template <auto Member>
HRESULT Thunk(void* object, VARIANT* args, VARIANT* result) {
    using Traits = MemberTraits<decltype(Member)>;
    constexpr size_t n = Traits::arity;
    constexpr size_t inputs = LastIsRetval<typename Traits::Args>::value ? n - 1 : n;
    return CallMember<Member>(object, args, result, std::make_index_sequence<inputs>{});
}

}  // namespace dispatch_detail

template <auto Member>
constexpr InvokeThunk MemberThunk = &dispatch_detail::Thunk<Member>;

}  // namespace ovt::platform
