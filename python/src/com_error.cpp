#include "com_error.h"

#include <cstdio>
#include <string>

namespace py = pybind11;

namespace ovt::python {

namespace {

PyObject* comErrorType = nullptr;

// Words for the standard codes, when the call left no text of its own.
const char* StandardText(HRESULT hr) {
    switch (static_cast<uint32_t>(hr)) {
        case 0x80070057:
            return "invalid argument";
        case 0x80004001:
            return "not implemented";
        case 0x8007000E:
            return "out of memory";
        case 0x80004003:
            return "null pointer";
        case 0x80020003:
            return "no such member";
        case 0x80020004:
            return "no parameter of that name";
        case 0x80020005:
            return "type mismatch";
        case 0x80020006:
            return "unknown name";
        case 0x8002000A:
            return "value out of range";
        case 0x8002000E:
            return "wrong number of arguments";
        case 0x8002000F:
            return "a required argument is missing";
        default:
            return "failed";
    }
}

}  // namespace

void DefineComError(py::module_& module) {
    comErrorType = PyErr_NewExceptionWithDoc(
        "ovtsmtp.ComError",
        "A call of the component failed: `hresult` is its result code (an unsigned 32-bit "
        "number), `description` the error's text and `source` where it came from.",
        PyExc_Exception, nullptr);
    if (comErrorType == nullptr) throw py::error_already_set();
    module.attr("ComError") = py::handle(comErrorType);
}

void RaiseComError(HRESULT hr, std::string_view doing, EXCEPINFO* info) {
    std::string description;
    std::string source;
    if (info != nullptr) {
        // An exception of Invoke carries its own code and, maybe, its text.
        if (hr == DISP_E_EXCEPTION && info->scode != 0) hr = info->scode;
        description = BstrToNarrow(info->bstrDescription);
        source = BstrToNarrow(info->bstrSource);
        SysFreeString(info->bstrDescription);
        SysFreeString(info->bstrSource);
        SysFreeString(info->bstrHelpFile);
        *info = EXCEPINFO{};
    }
    ComPtr<IErrorInfo> left;
    if (GetErrorInfo(0, left.put()) == S_OK && left && description.empty()) {
        Bstr text, from;
        left->GetDescription(text.put());
        left->GetSource(from.put());
        description = text.utf8();
        source = from.utf8();
    }
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<uint32_t>(hr));
    std::string message(doing);
    message += ": ";
    message += description.empty() ? std::string(StandardText(hr)) : description;
    message += " (";
    message += code;
    message += ")";
    py::object error = py::handle(comErrorType)(message);
    error.attr("hresult") = static_cast<uint32_t>(hr);
    error.attr("description") = description;
    error.attr("source") = source;
    PyErr_SetObject(comErrorType, error.ptr());
    throw py::error_already_set();
}

}  // namespace ovt::python
