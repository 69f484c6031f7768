// IDispatch for a dual interface, served from its member table.
#pragma once

#include "platform/com/dispatch_table.h"

namespace ovt::platform {

// The type information of a table, for GetTypeInfo: read from the component's
// type library (count 1; any index but 0 gives DISP_E_BADINDEX).
UINT TypeInfoCountForTable(const InterfaceInfo& table);
HRESULT TypeInfoForTable(const InterfaceInfo& table, UINT index, ITypeInfo** info);

}  // namespace ovt::platform

// Put in the body of a class that implements `Interface` (a dual interface
// described by `table`). `Interface` is a type: it cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define OVT_IDISPATCH_FROM_TABLE(Interface, table)                                                \
    HRESULT GetTypeInfoCount(UINT* count) override {                                              \
        if (count == nullptr) return E_POINTER;                                                   \
        *count = ::ovt::platform::TypeInfoCountForTable(table);                                   \
        return S_OK;                                                                              \
    }                                                                                             \
    HRESULT GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {                            \
        return ::ovt::platform::TypeInfoForTable(table, index, info);                             \
    }                                                                                             \
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override { \
        return ::ovt::platform::DispGetIDsOfNames(table, riid, names, count, ids);                \
    }                                                                                             \
    HRESULT Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, \
                   EXCEPINFO* excepInfo, UINT* argErr) override {                                 \
        return ::ovt::platform::DispInvoke(table, static_cast<Interface*>(this), id, riid, flags, \
                                           params, result, excepInfo, argErr);                    \
    }
// NOLINTEND(bugprone-macro-parentheses)
