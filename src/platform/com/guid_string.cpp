// The braced text form of GUIDs: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
//
// Written in upper-case hexadecimal; read in either case. The text must be
// exactly that form, braces included, and end right after the closing brace.
#include <cstdint>

#include "ovt/types.h"

namespace {

// Converts GUIDs to and from text by way of a 16-byte array in reading order, with the position
// tables shared by both directions. ParseGuid does the reading for CLSIDFromString and
// IIDFromString, which differ only in the error they return for bad text; StringFromGUID2 does the
// writing. The length is 32 digits, 4 dashes and 2 braces, without the terminator.
constexpr int kTextLength = 38;

// Where each byte of the GUID, in reading order, sits in the text.
// Data1 (4 bytes), Data2 (2), Data3 (2), then the 8 bytes of Data4.
constexpr int kBytePositions[16] = {1, 3, 5, 7, 10, 12, 15, 17, 20, 22, 25, 27, 29, 31, 33, 35};
constexpr int kDashPositions[4] = {9, 14, 19, 24};

int HexValue(OLECHAR c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}

// Writes out only after the whole text has passed, so a failed parse leaves the caller's GUID
// unchanged.
bool ParseGuid(LPCOLESTR text, GUID* out) {
    if (text == nullptr) return false;
    // Finding no terminator in the first 38 characters makes the fixed indexes below readable,
    // index 38 included.
    for (int i = 0; i < kTextLength; ++i) {
        if (text[i] == u'\0') return false;
    }
    if (text[0] != u'{' || text[kTextLength - 1] != u'}' || text[kTextLength] != u'\0') {
        return false;
    }
    for (int dash : kDashPositions) {
        if (text[dash] != u'-') return false;
    }
    uint8_t bytes[16];
    for (int i = 0; i < 16; ++i) {
        const int high = HexValue(text[kBytePositions[i]]);
        const int low = HexValue(text[kBytePositions[i] + 1]);
        if (high < 0 || low < 0) return false;
        // The pair A7 gives 10 and 7, hence 10 * 16 + 7 = 167.
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    GUID guid;
    // Shifting makes the value independent of host byte order: bytes 12 34 56 78 become
    // 0x12345678.
    guid.Data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                 static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    guid.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    guid.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i) guid.Data4[i] = bytes[8 + i];
    *out = guid;
    return true;
}

}  // namespace

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) {
    if (clsid == nullptr) return E_INVALIDARG;
    return ParseGuid(text, clsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT IIDFromString(LPCOLESTR text, IID* iid) {
    if (iid == nullptr) return E_INVALIDARG;
    return ParseGuid(text, iid) ? S_OK : E_INVALIDARG;
}

// Needs room for 39 characters, terminator included, and returns that number; with less room it
// returns 0 and writes nothing.
int StringFromGUID2(REFGUID guid, LPOLESTR text, int max) {
    if (text == nullptr || max < kTextLength + 1) return 0;
    uint8_t bytes[16] = {
        static_cast<uint8_t>(guid.Data1 >> 24), static_cast<uint8_t>(guid.Data1 >> 16),
        static_cast<uint8_t>(guid.Data1 >> 8),  static_cast<uint8_t>(guid.Data1),
        static_cast<uint8_t>(guid.Data2 >> 8),  static_cast<uint8_t>(guid.Data2),
        static_cast<uint8_t>(guid.Data3 >> 8),  static_cast<uint8_t>(guid.Data3),
    };
    for (int i = 0; i < 8; ++i) bytes[8 + i] = guid.Data4[i];

    constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    text[0] = u'{';
    for (int dash : kDashPositions) text[dash] = u'-';
    for (int i = 0; i < 16; ++i) {
        // The high half comes first: 0xA7 is written as A, then 7.
        text[kBytePositions[i]] = kDigits[bytes[i] >> 4];
        text[kBytePositions[i] + 1] = kDigits[bytes[i] & 0xF];
    }
    text[kTextLength - 1] = u'}';
    text[kTextLength] = u'\0';
    return kTextLength + 1;
}
