// Converting a variant to another type, as late binding coerces arguments.
//
// The source is first copied with one level of reference taken off (and a
// second one when it is a by-reference variant that itself holds a
// reference), then converted into a fresh variant; only when that succeeded
// is the destination cleared and replaced, so a failure leaves it untouched
// and the destination may be the source itself.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "ovt/oleauto.h"
#include "ovt/unknwn.h"
#include "platform/com/variant_types.h"

namespace {

// Automation dates run from 1 January 100 to the end of 31 December 9999.
constexpr double kEarliestDate = -657434.0;
constexpr double kEndOfLatestDate = 2958466.0;

// The types a conversion reads and writes: every value type but currency.
bool IsSupportedType(VARTYPE vt) {
    return vt != VT_CY && ovt::platform::IsValueType(vt);
}

// Sources that read as a number, a boolean or text (VT_EMPTY as zero).
bool IsNumericSource(VARTYPE vt) {
    return IsSupportedType(vt) && vt != VT_NULL && vt != VT_ERROR && vt != VT_DISPATCH &&
           vt != VT_UNKNOWN;
}

// A numeric value on its way between types: a signed or unsigned 64-bit
// integer, or a double (`single` remembers an R4 source for printing).
struct Number {
    enum Kind { Signed, Unsigned, Real } kind = Signed;
    int64_t s = 0;
    uint64_t u = 0;
    double d = 0;
    bool single = false;

    static Number FromSigned(int64_t v) { return {Signed, v, 0, 0, false}; }
    static Number FromUnsigned(uint64_t v) { return {Unsigned, 0, v, 0, false}; }
    static Number FromReal(double v, bool single = false) { return {Real, 0, 0, v, single}; }

    bool IsZero() const {
        switch (kind) {
            case Signed:
                return s == 0;
            case Unsigned:
                return u == 0;
            case Real:
                return d == 0;
        }
        return false;
    }

    double AsDouble() const {
        switch (kind) {
            case Signed:
                return static_cast<double>(s);
            case Unsigned:
                return static_cast<double>(u);
            case Real:
                return d;
        }
        return 0;
    }
};

// ---- Reading text -------------------------------------------------------

bool IsSpace(char16_t c) {
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

std::u16string_view Trimmed(BSTR text) {
    std::u16string_view view(text == nullptr ? u"" : text, SysStringLen(text));
    while (!view.empty() && IsSpace(view.front())) view.remove_prefix(1);
    while (!view.empty() && IsSpace(view.back())) view.remove_suffix(1);
    return view;
}

bool IsDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

// Takes a leading '+' or '-' off `text`; true when it was '-'.
bool TakeSign(std::u16string_view& text) {
    if (text.empty() || (text.front() != u'+' && text.front() != u'-')) return false;
    const bool negative = text.front() == u'-';
    text.remove_prefix(1);
    return negative;
}

// Decimal integer text: an optional sign and at least one digit.
HRESULT ParseInteger(BSTR bstr, Number* out) {
    std::u16string_view text = Trimmed(bstr);
    const bool negative = TakeSign(text);
    if (text.empty()) return DISP_E_TYPEMISMATCH;
    uint64_t magnitude = 0;
    bool overflow = false;
    for (char16_t c : text) {
        if (!IsDigit(c)) return DISP_E_TYPEMISMATCH;
        const auto digit = static_cast<uint64_t>(c - u'0');
        if (magnitude > (UINT64_MAX - digit) / 10) overflow = true;
        magnitude = magnitude * 10 + digit;
    }
    if (overflow) return DISP_E_OVERFLOW;
    if (!negative) {
        *out = Number::FromUnsigned(magnitude);
    } else if (magnitude <= static_cast<uint64_t>(INT64_MAX) + 1) {
        *out = Number::FromSigned(static_cast<int64_t>(0 - magnitude));
    } else {
        return DISP_E_OVERFLOW;
    }
    return S_OK;
}

// Decimal floating-point text: an optional sign, digits with an optional
// decimal point (at least one digit), and an optional exponent.
HRESULT ParseReal(BSTR bstr, double* out) {
    std::u16string_view text = Trimmed(bstr);
    const bool negative = TakeSign(text);

    std::string ascii;  // the unsigned part, checked and narrowed for from_chars
    size_t i = 0;
    int64_t integerDigits = 0;
    int64_t fractionDigits = 0;
    int64_t firstNonZero = -1;  // position of the first non-zero digit among all digits
    bool seenPoint = false;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c == u'.' && !seenPoint) {
            seenPoint = true;
        } else if (IsDigit(c)) {
            if (c != u'0' && firstNonZero < 0) firstNonZero = integerDigits + fractionDigits;
            ++(seenPoint ? fractionDigits : integerDigits);
        } else {
            break;
        }
        ascii.push_back(static_cast<char>(c));
    }
    if (integerDigits + fractionDigits == 0) return DISP_E_TYPEMISMATCH;
    // The decimal exponent of the leading digit, as in scientific notation.
    const int64_t leadingExponent = integerDigits - firstNonZero - 1;

    int64_t exponent = 0;
    if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
        ascii.push_back('e');
        std::u16string_view rest = text.substr(i + 1);
        const bool negativeExponent = TakeSign(rest);
        if (negativeExponent) ascii.push_back('-');
        if (rest.empty()) return DISP_E_TYPEMISMATCH;
        for (char16_t c : rest) {
            if (!IsDigit(c)) return DISP_E_TYPEMISMATCH;
            if (exponent < 1000000) exponent = exponent * 10 + (c - u'0');
            ascii.push_back(static_cast<char>(c));
        }
        if (negativeExponent) exponent = -exponent;
        i = text.size();
    }
    if (i != text.size()) return DISP_E_TYPEMISMATCH;

    double value = 0;
    const auto [end, error] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    if (error == std::errc::result_out_of_range) {
        // Out of range either way: too small rounds to zero, too large overflows.
        if (leadingExponent + exponent >= 0) return DISP_E_OVERFLOW;
        value = 0;
    } else if (error != std::errc() || end != ascii.data() + ascii.size()) {
        return DISP_E_TYPEMISMATCH;
    }
    *out = negative ? -value : value;
    return S_OK;
}

bool EqualsIgnoringCase(std::u16string_view text, std::u16string_view lowerWord) {
    if (text.size() != lowerWord.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != lowerWord[i]) return false;
    }
    return true;
}

// ---- Reading a source as a number ---------------------------------------

// The numeric value of a non-text source.
Number NumberOf(const VARIANT& v) {
    switch (v.vt) {
        case VT_BOOL:
            return Number::FromSigned(v.boolVal);
        case VT_I1:
            return Number::FromSigned(static_cast<int8_t>(v.cVal));
        case VT_UI1:
            return Number::FromUnsigned(v.bVal);
        case VT_I2:
            return Number::FromSigned(v.iVal);
        case VT_UI2:
            return Number::FromUnsigned(v.uiVal);
        case VT_I4:
            return Number::FromSigned(v.lVal);
        case VT_UI4:
            return Number::FromUnsigned(v.ulVal);
        case VT_INT:
            return Number::FromSigned(v.intVal);
        case VT_UINT:
            return Number::FromUnsigned(v.uintVal);
        case VT_I8:
            return Number::FromSigned(v.llVal);
        case VT_UI8:
            return Number::FromUnsigned(v.ullVal);
        case VT_R4:
            return Number::FromReal(v.fltVal, true);
        case VT_R8:
            return Number::FromReal(v.dblVal);
        case VT_DATE:
            return Number::FromReal(v.date);
        default:  // VT_EMPTY
            return Number::FromSigned(0);
    }
}

// Banker's rounding: halves go to the even neighbour.
double RoundHalfEven(double x) {
    double r = std::floor(x);
    const double fraction = x - r;
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(r, 2.0) != 0)) r += 1;
    return r;
}

template <typename T>
HRESULT ToInteger(const Number& n, T* out) {
    switch (n.kind) {
        case Number::Signed:
            if (!std::in_range<T>(n.s)) return DISP_E_OVERFLOW;
            *out = static_cast<T>(n.s);
            return S_OK;
        case Number::Unsigned:
            if (!std::in_range<T>(n.u)) return DISP_E_OVERFLOW;
            *out = static_cast<T>(n.u);
            return S_OK;
        case Number::Real: {
            if (!std::isfinite(n.d)) return DISP_E_OVERFLOW;
            const double r = RoundHalfEven(n.d);
            // Both bounds are powers of two, exact in a double.
            const double end = std::ldexp(1.0, std::numeric_limits<T>::digits);
            const double lowest = std::numeric_limits<T>::is_signed ? -end : 0.0;
            if (r < lowest || r >= end) return DISP_E_OVERFLOW;
            *out = static_cast<T>(r);
            return S_OK;
        }
    }
    return E_UNEXPECTED;
}

// ---- Writing text -------------------------------------------------------

BSTR AsciiToBstr(std::string_view text) {
    std::u16string wide(text.begin(), text.end());
    return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

BSTR NumberToBstr(const Number& n) {
    char buffer[64];
    std::to_chars_result written{};
    switch (n.kind) {
        case Number::Signed:
            written = std::to_chars(buffer, buffer + sizeof buffer, n.s);
            break;
        case Number::Unsigned:
            written = std::to_chars(buffer, buffer + sizeof buffer, n.u);
            break;
        case Number::Real:
            // The shortest text that reads back as the same value.
            written = n.single
                          ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(n.d))
                          : std::to_chars(buffer, buffer + sizeof buffer, n.d);
            break;
    }
    return AsciiToBstr(std::string_view(buffer, static_cast<size_t>(written.ptr - buffer)));
}

// ---- Conversions by target ----------------------------------------------

HRESULT ToBstr(const VARIANT& v, VARIANT* result) {
    BSTR text = nullptr;
    if (v.vt == VT_EMPTY) {
        text = SysAllocStringLen(nullptr, 0);
    } else if (v.vt == VT_BOOL) {
        text = SysAllocString(v.boolVal != VARIANT_FALSE ? u"True" : u"False");
    } else {
        text = NumberToBstr(NumberOf(v));
    }
    if (text == nullptr) return E_OUTOFMEMORY;
    result->vt = VT_BSTR;
    result->bstrVal = text;
    return S_OK;
}

HRESULT ToBool(const VARIANT& v, VARIANT* result) {
    bool value = false;
    if (v.vt == VT_BSTR) {
        const std::u16string_view text = Trimmed(v.bstrVal);
        if (EqualsIgnoringCase(text, u"true")) {
            value = true;
        } else if (EqualsIgnoringCase(text, u"false")) {
            value = false;
        } else {
            double number = 0;
            const HRESULT hr = ParseReal(v.bstrVal, &number);
            if (FAILED(hr)) return hr;
            value = number != 0;
        }
    } else {
        value = !NumberOf(v).IsZero();
    }
    result->vt = VT_BOOL;
    result->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

// Reads the source for a floating-point target.
HRESULT RealOf(const VARIANT& v, double* out) {
    if (v.vt == VT_BSTR) return ParseReal(v.bstrVal, out);
    *out = NumberOf(v).AsDouble();
    return S_OK;
}

HRESULT ToReal(const VARIANT& v, VARTYPE vt, VARIANT* result) {
    double value = 0;
    const HRESULT hr = RealOf(v, &value);
    if (FAILED(hr)) return hr;
    if (vt == VT_R4) {
        const auto single = static_cast<float>(value);
        if (std::isfinite(value) && !std::isfinite(single)) return DISP_E_OVERFLOW;
        result->fltVal = single;
    } else if (vt == VT_DATE) {
        if (!(value >= kEarliestDate && value < kEndOfLatestDate)) return DISP_E_OVERFLOW;
        result->date = value;
    } else {
        result->dblVal = value;
    }
    result->vt = vt;
    return S_OK;
}

HRESULT ToIntegerVariant(const VARIANT& v, VARTYPE vt, VARIANT* result) {
    Number n;
    if (v.vt == VT_BSTR) {
        const HRESULT hr = ParseInteger(v.bstrVal, &n);
        if (FAILED(hr)) return hr;
    } else {
        n = NumberOf(v);
    }
    HRESULT hr = E_UNEXPECTED;
    switch (vt) {
        case VT_I1: {
            int8_t value = 0;
            hr = ToInteger(n, &value);
            result->cVal = static_cast<CHAR>(value);
            break;
        }
        case VT_UI1:
            hr = ToInteger(n, &result->bVal);
            break;
        case VT_I2:
            hr = ToInteger(n, &result->iVal);
            break;
        case VT_UI2:
            hr = ToInteger(n, &result->uiVal);
            break;
        case VT_I4:
            hr = ToInteger(n, &result->lVal);
            break;
        case VT_UI4:
            hr = ToInteger(n, &result->ulVal);
            break;
        case VT_INT:
            hr = ToInteger(n, &result->intVal);
            break;
        case VT_UINT:
            hr = ToInteger(n, &result->uintVal);
            break;
        case VT_I8:
            hr = ToInteger(n, &result->llVal);
            break;
        case VT_UI8:
            hr = ToInteger(n, &result->ullVal);
            break;
        default:
            break;
    }
    if (SUCCEEDED(hr)) result->vt = vt;
    return hr;
}

HRESULT ToInterface(const VARIANT& v, VARTYPE vt, VARIANT* result) {
    if (v.vt != VT_DISPATCH && v.vt != VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
    void* converted = nullptr;
    if (v.punkVal != nullptr) {
        const HRESULT hr =
            v.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &converted);
        if (FAILED(hr)) return hr;
    }
    result->vt = vt;
    result->byref = converted;
    return S_OK;
}

// Converts an owned, dereferenced value into `result`, which is empty.
HRESULT Convert(VARIANT& value, VARTYPE vt, VARIANT* result) {
    if (!IsSupportedType(value.vt)) return DISP_E_BADVARTYPE;
    if (value.vt == vt) {
        *result = value;  // the value's ownership moves to the result
        VariantInit(&value);
        return S_OK;
    }
    switch (vt) {
        case VT_NULL:
            if (value.vt != VT_EMPTY) return DISP_E_TYPEMISMATCH;
            result->vt = VT_NULL;
            return S_OK;
        case VT_EMPTY:
        case VT_ERROR:
            return DISP_E_TYPEMISMATCH;
        case VT_DISPATCH:
        case VT_UNKNOWN:
            return ToInterface(value, vt, result);
        default:
            break;
    }
    if (!IsNumericSource(value.vt)) return DISP_E_TYPEMISMATCH;
    switch (vt) {
        case VT_BSTR:
            return ToBstr(value, result);
        case VT_BOOL:
            return ToBool(value, result);
        case VT_R4:
        case VT_R8:
        case VT_DATE:
            return ToReal(value, vt, result);
        default:
            return ToIntegerVariant(value, vt, result);
    }
}

}  // namespace

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT /*flags*/, VARTYPE vt) {
    if (dest == nullptr || src == nullptr) return E_INVALIDARG;
    if (!IsSupportedType(vt)) return DISP_E_BADVARTYPE;

    VARIANT value;
    VariantInit(&value);
    HRESULT hr = VariantCopyInd(&value, src);
    if (SUCCEEDED(hr) && (value.vt & VT_BYREF) != 0) {
        // A by-reference variant that holds a reference: take that off too.
        hr = VariantCopyInd(&value, &value);
        if (SUCCEEDED(hr) && (value.vt & VT_BYREF) != 0) hr = DISP_E_BADVARTYPE;
    }
    if (FAILED(hr)) {
        VariantClear(&value);
        return hr;
    }

    VARIANT result;
    VariantInit(&result);
    hr = Convert(value, vt, &result);
    VariantClear(&value);
    if (FAILED(hr)) return hr;

    return ovt::platform::ReplaceVariant(dest, result);
}
