// Failed calls of the object model become ovtsmtp.ComError, with the result
// code and the text of the error the call left.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include <ovtSmtpSrv.h>

namespace ovt::python {

// Registers ComError in the module.
void DefineComError(pybind11::module_& module);

// Raises ComError for a failed result: the text from `info` when the call
// filled it in, otherwise from the thread's error object. `doing` says what
// failed ("setting Port").
[[noreturn]] void RaiseComError(HRESULT hr, std::string_view doing, EXCEPINFO* info = nullptr);

inline void Check(HRESULT hr, std::string_view doing) {
    if (FAILED(hr)) RaiseComError(hr, doing);
}

}  // namespace ovt::python
