#include "control/persistence_record.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "ovt/smtp_interfaces.h"

namespace ovt::control {

namespace {

const PropertyMapEntry kPropertyMap[] = {
    {nullptr, DISPID_UNKNOWN, false, &CLSID_SmtpServerPropPage_General},
    {u"BindIP", 1, true, &CLSID_SmtpServerPropPage_General},
    {u"GoodbyeMessage", 2, true, &CLSID_SmtpServerPropPage_General},
    {u"GreetingMessage", 3, true, &CLSID_SmtpServerPropPage_General},
    {u"Port", 4, true, &CLSID_SmtpServerPropPage_General},
    {u"Timeout", 5, true, &CLSID_SmtpServerPropPage_General},
    {u"AddFromLine", 12, true, nullptr},
    {u"Authentication", 13, true, nullptr},
};

// Texts are read in pieces of this size, so that a count that claims more
// than the stream holds costs no more memory than the stream has.
constexpr ULONG kTextChunk = 64 * 1024;

void PutLE(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t GetLE(const uint8_t* in, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= uint64_t{in[i]} << (8 * i);
    return value;
}

HRESULT WriteAll(IStream* stream, const std::vector<uint8_t>& bytes) {
    ULONG written = 0;
    HRESULT hr = stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
    if (FAILED(hr)) return hr;
    return written == bytes.size() ? S_OK : STG_E_MEDIUMFULL;
}

// Reads exactly `size` bytes: S_OK, the stream's failure, or S_FALSE when
// the stream ends first.
HRESULT ReadExactly(IStream* stream, void* buffer, ULONG size) {
    ULONG read = 0;
    HRESULT hr = stream->Read(buffer, size, &read);
    if (FAILED(hr)) return hr;
    return read == size ? S_OK : S_FALSE;
}

// The value record of a property read, or false for a type the record has
// no form for.
bool EncodeValue(const VARIANT& value, std::vector<uint8_t>& out) {
    PutLE(out, value.vt, 2);
    switch (value.vt) {
        case VT_BSTR: {
            if (value.bstrVal == nullptr) {
                PutLE(out, 0, 4);
                return true;
            }
            std::u16string text(value.bstrVal, SysStringLen(value.bstrVal));
            text = text.substr(0, text.find(u'\0'));  // saved up to its first NUL
            PutLE(out, 2 * text.size() + 2, 4);
            for (char16_t c : text) PutLE(out, c, 2);
            PutLE(out, 0, 2);
            return true;
        }
        case VT_I4:
            PutLE(out, static_cast<uint32_t>(value.lVal), 4);
            return true;
        case VT_BOOL:
            PutLE(out, static_cast<uint16_t>(value.boolVal), 2);
            return true;
        default:
            return false;
    }
}

// Size of the value of the fixed-size tags a record may carry; -1 for a tag
// the loader does not read.
int FixedSize(VARTYPE vt) {
    switch (vt) {
        case VT_EMPTY:
            return 0;
        case VT_I1:
        case VT_UI1:
            return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return 2;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
            return 4;
        case VT_I8:
        case VT_UI8:
        case VT_R8:
        case VT_DATE:
            return 8;
        default:
            return -1;
    }
}

// Reads one value record into `value` (initialised by the caller).
HRESULT ReadValue(IStream* stream, VARIANT* value) {
    uint8_t tag[2];
    if (ReadExactly(stream, tag, 2) != S_OK) return E_FAIL;
    const auto vt = static_cast<VARTYPE>(GetLE(tag, 2));
    if (vt == VT_BSTR) {
        uint8_t count[4];
        if (ReadExactly(stream, count, 4) != S_OK) return E_FAIL;
        const uint64_t n = GetLE(count, 4);
        if (n % 2 != 0) return E_FAIL;
        std::vector<uint8_t> bytes;
        while (bytes.size() < n) {
            const ULONG piece =
                static_cast<ULONG>(std::min<uint64_t>(kTextChunk, n - bytes.size()));
            const size_t at = bytes.size();
            bytes.resize(at + piece);
            if (ReadExactly(stream, bytes.data() + at, piece) != S_OK) return E_FAIL;
        }
        value->vt = VT_BSTR;
        value->bstrVal = nullptr;
        if (n == 0) return S_OK;  // a null text
        std::u16string text;
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
            text.push_back(static_cast<char16_t>(GetLE(&bytes[i], 2)));
        }
        text = text.substr(0, text.find(u'\0'));
        value->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        return value->bstrVal != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    const int size = FixedSize(vt);
    if (size < 0) return E_FAIL;
    uint8_t raw[8] = {};
    if (size > 0 && ReadExactly(stream, raw, static_cast<ULONG>(size)) != S_OK) return E_FAIL;
    value->vt = vt;
    value->llVal = static_cast<LONGLONG>(GetLE(raw, size));  // the little-endian union bytes
    return S_OK;
}

}  // namespace

const PropertyMapEntry* PropertyMap() {
    return kPropertyMap;
}
size_t PropertyMapSize() {
    return std::size(kPropertyMap);
}

HRESULT SavePropertyRecord(IDispatch* control, IStream* stream) {
    if (control == nullptr || stream == nullptr) return E_POINTER;
    std::vector<uint8_t> bytes;
    PutLE(bytes, kRecordVersion, 4);
    if (HRESULT hr = WriteAll(stream, bytes); FAILED(hr)) return hr;
    for (const PropertyMapEntry& entry : kPropertyMap) {
        if (!entry.saved) continue;
        VARIANT value;
        VariantInit(&value);
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        HRESULT hr = control->Invoke(entry.id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET,
                                     &none, &value, nullptr, nullptr);
        bytes.clear();
        const bool encoded = SUCCEEDED(hr) && EncodeValue(value, bytes);
        VariantClear(&value);
        if (!encoded) return E_FAIL;
        if (hr = WriteAll(stream, bytes); FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT LoadPropertyRecord(IDispatch* control, IStream* stream) {
    if (control == nullptr || stream == nullptr) return E_POINTER;
    uint8_t version[4];
    HRESULT hr = ReadExactly(stream, version, 4);
    if (FAILED(hr)) return hr;
    if (hr != S_OK || GetLE(version, 4) > kRecordVersion) return E_FAIL;
    for (const PropertyMapEntry& entry : kPropertyMap) {
        if (!entry.saved) continue;
        VARIANT value;
        VariantInit(&value);
        hr = ReadValue(stream, &value);
        if (SUCCEEDED(hr)) {
            DISPID named = DISPID_PROPERTYPUT;
            DISPPARAMS params{&value, &named, 1, 1};
            hr = control->Invoke(entry.id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT,
                                 &params, nullptr, nullptr, nullptr);
        }
        VariantClear(&value);
        if (FAILED(hr)) return hr == E_OUTOFMEMORY ? hr : E_FAIL;
    }
    return S_OK;
}

}  // namespace ovt::control
