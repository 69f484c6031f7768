#include "variants.h"

#include <limits>
#include <string>

#include "dispatch_object.h"

namespace py = pybind11;

namespace ovt::python {

namespace {

// Dates are days since 1899-12-30, the fraction the time of day.
py::object Epoch() {
    return py::module_::import("datetime").attr("datetime")(1899, 12, 30);
}

py::object DateFromDays(double days) {
    py::object timedelta = py::module_::import("datetime").attr("timedelta");
    return Epoch() + timedelta(py::arg("days") = days);
}

double DaysFromDate(py::handle date) {
    py::object span = py::reinterpret_borrow<py::object>(date) - Epoch();
    return span.attr("total_seconds")().cast<double>() / 86400.0;
}

bool IsDatetime(py::handle value) {
    return py::isinstance(value, py::module_::import("datetime").attr("datetime"));
}

// Host text to str. ASCII, which protocol text nearly always is, is copied
// straight into the string.
py::object Text(BSTR text) {
    const UINT length = SysStringLen(text);
    bool ascii = true;
    for (UINT i = 0; i < length && ascii; ++i) ascii = text[i] < 0x80;
    if (ascii) {
        PyObject* made = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
        if (made == nullptr) throw py::error_already_set();
        Py_UCS1* into = PyUnicode_1BYTE_DATA(made);
        for (UINT i = 0; i < length; ++i) into[i] = static_cast<Py_UCS1>(text[i]);
        return py::reinterpret_steal<py::object>(made);
    }
    return py::str(WideToNarrow(std::u16string_view(text, length)));
}

// A str to a new BSTR, through UTF-8 unless it is all ASCII.
BSTR NewText(py::handle value) {
    PyObject* object = value.ptr();
    if (PyUnicode_IS_ASCII(object)) {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(object);
        const Py_UCS1* from = PyUnicode_1BYTE_DATA(object);
        BSTR text = SysAllocStringLen(nullptr, static_cast<UINT>(length));
        if (text == nullptr) throw std::bad_alloc();
        for (Py_ssize_t i = 0; i < length; ++i) text[i] = from[i];
        return text;
    }
    const std::u16string wide = NarrowToWide(value.cast<std::string>());
    return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

}  // namespace

py::object FromVariant(const VARIANT& value) {
    const bool byRef = (value.vt & VT_BYREF) != 0;
    switch (value.vt & ~VT_BYREF) {
        case VT_EMPTY:
        case VT_NULL:
            return py::none();
        case VT_I2:
            return py::int_(byRef ? *value.piVal : value.iVal);
        case VT_I4:
        case VT_INT:
            return py::int_(byRef ? *value.plVal : value.lVal);
        case VT_UI4:
        case VT_UINT:
            return py::int_(byRef ? *value.pulVal : value.ulVal);
        case VT_I8:
            return py::int_(byRef ? *value.pllVal : value.llVal);
        case VT_UI1:
            return py::int_(byRef ? *value.pbVal : value.bVal);
        case VT_ERROR:
            return py::int_(static_cast<uint32_t>(byRef ? *value.pscode : value.scode));
        case VT_BOOL:
            return py::bool_((byRef ? *value.pboolVal : value.boolVal) != VARIANT_FALSE);
        case VT_R4:
            return py::float_(byRef ? *value.pfltVal : value.fltVal);
        case VT_R8:
            return py::float_(byRef ? *value.pdblVal : value.dblVal);
        case VT_DATE:
            return DateFromDays(byRef ? *value.pdate : value.date);
        case VT_BSTR:
            return Text(byRef ? *value.pbstrVal : value.bstrVal);
        case VT_DISPATCH:
            return WrapDispatch(byRef ? *value.ppdispVal : value.pdispVal);
        case VT_UNKNOWN: {
            IUnknown* unknown = byRef ? *value.ppunkVal : value.punkVal;
            ComPtr<IDispatch> dispatch;
            if (unknown != nullptr) unknown->QueryInterface(IID_IDispatch, dispatch.put_void());
            return WrapDispatch(dispatch.get());
        }
        case VT_VARIANT:
            if (byRef && value.pvarVal != nullptr) return FromVariant(*value.pvarVal);
            break;
        default:
            break;
    }
    throw py::type_error("a value of variant type " + std::to_string(value.vt) +
                         " has no Python form");
}

void ToVariant(py::handle value, VARIANT* out) {
    VariantInit(out);
    if (value.is_none()) return;
    if (py::isinstance<py::bool_>(value)) {
        out->vt = VT_BOOL;
        out->boolVal = value.cast<bool>() ? VARIANT_TRUE : VARIANT_FALSE;
    } else if (py::isinstance<py::int_>(value)) {
        const long long number = value.cast<long long>();
        if (number >= std::numeric_limits<LONG>::min() &&
            number <= std::numeric_limits<LONG>::max()) {
            out->vt = VT_I4;
            out->lVal = static_cast<LONG>(number);
        } else {
            out->vt = VT_I8;
            out->llVal = number;
        }
    } else if (py::isinstance<py::float_>(value)) {
        out->vt = VT_R8;
        out->dblVal = value.cast<double>();
    } else if (py::isinstance<py::str>(value)) {
        out->vt = VT_BSTR;
        out->bstrVal = NewText(value);
    } else if (IDispatch* dispatch = UnwrapDispatch(value)) {
        out->vt = VT_DISPATCH;
        out->pdispVal = dispatch;
        dispatch->AddRef();
    } else if (IsDatetime(value)) {
        out->vt = VT_DATE;
        out->date = DaysFromDate(value);
    } else {
        throw py::type_error("a " + std::string(py::str(value.get_type().attr("__name__"))) +
                             " cannot be passed to the component");
    }
}

void StoreThroughReference(py::handle value, VARIANT& reference) {
    switch (reference.vt) {
        case VT_BYREF | VT_I4:
            *reference.plVal = value.cast<LONG>();  // True and False are Allow and Deny
            return;
        case VT_BYREF | VT_I2:
            *reference.piVal = value.cast<SHORT>();
            return;
        case VT_BYREF | VT_BOOL:
            *reference.pboolVal = value.cast<bool>() ? VARIANT_TRUE : VARIANT_FALSE;
            return;
        case VT_BYREF | VT_BSTR: {
            VARIANT converted;
            ToVariant(value.is_none() ? py::str("") : value, &converted);
            if (converted.vt != VT_BSTR) {
                VariantClear(&converted);
                throw py::type_error("a text answer must be a str");
            }
            SysFreeString(*reference.pbstrVal);
            *reference.pbstrVal = converted.bstrVal;
            return;
        }
        case VT_BYREF | VT_VARIANT: {
            VARIANT converted;
            ToVariant(value, &converted);
            VariantClear(reference.pvarVal);
            *reference.pvarVal = converted;
            return;
        }
        default:
            throw py::type_error("a by-reference argument of variant type " +
                                 std::to_string(reference.vt) + " cannot be set");
    }
}

}  // namespace ovt::python
