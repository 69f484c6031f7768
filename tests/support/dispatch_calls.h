// Late-binding calls as a script host makes them: a name to its identifier,
// then property get, property put and method calls through Invoke.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "ovtSmtpSrv.h"

namespace ovt::test {

inline DISPID IdOf(IDispatch* d, const char16_t* name) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = 12345;
    EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK)
        << ToUtf8(const_cast<BSTR>(name));
    return id;
}

inline HRESULT Get(IDispatch* d, DISPID id, VARIANT* result, std::vector<VARIANT> args = {}) {
    DISPPARAMS p{args.empty() ? nullptr : args.data(), nullptr, static_cast<UINT>(args.size()), 0};
    return d->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &p, result, nullptr, nullptr);
}

inline HRESULT Put(IDispatch* d, DISPID id, VARIANT value, UINT* argErr = nullptr) {
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS p{&value, &named, 1, 1};
    return d->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &p, nullptr, nullptr, argErr);
}

inline HRESULT Call(IDispatch* d, DISPID id, EXCEPINFO* info = nullptr) {
    DISPPARAMS p{nullptr, nullptr, 0, 0};
    return d->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, info, nullptr);
}

}  // namespace ovt::test
