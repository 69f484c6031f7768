// Fixed-width types, result codes and GUIDs of the object model.
//
// Linux is LP64, so plain `long` is 64-bit here; every interface of the
// component uses these fixed-width names instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

using BYTE = uint8_t;
using CHAR = char;
using SHORT = int16_t;
using USHORT = uint16_t;
using WORD = uint16_t;
using LONG = int32_t;
using ULONG = uint32_t;
using DWORD = uint32_t;
using INT = int32_t;
using UINT = unsigned;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using HRESULT = int32_t;
using SCODE = int32_t;
using LCID = DWORD;
using DISPID = LONG;
using MEMBERID = DISPID;
using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
using DATE = double;
using OLECHAR = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using BSTR = OLECHAR*;
using SOCKET = int;

// BOOL, TRUE and FALSE: the object model's truth value, a 32-bit integer.
// Other libraries have their own: <curses.h>, <jpeglib.h>, <X11/Intrinsic.h>
// and <p11-kit/pkcs11.h> define TRUE and FALSE as macros (1 and 0 as well),
// and <X11/Xmd.h> declares a global BOOL of one byte. So that these headers
// may come before or after them, BOOL is ovt::BOOL, which a using-directive
// makes visible everywhere without declaring a global BOOL (where X11's BOOL
// is seen too, a bare BOOL is ambiguous: write ovt::BOOL), and TRUE and
// FALSE are constants here only when no macro has taken those names.
namespace ovt {
inline namespace truth_value {
using BOOL = int32_t;
}  // namespace truth_value
}  // namespace ovt
using namespace ovt::truth_value;
#ifndef TRUE
constexpr ovt::BOOL TRUE = 1;
#endif
#ifndef FALSE
constexpr ovt::BOOL FALSE = 0;
#endif
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

constexpr HRESULT MakeResult(uint32_t value) {
    return static_cast<HRESULT>(value);
}
constexpr bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) {
    return hr < 0;
}
constexpr WORD HRESULT_CODE(HRESULT hr) {
    return static_cast<WORD>(hr & 0xFFFF);
}
constexpr WORD HRESULT_FACILITY(HRESULT hr) {
    return static_cast<WORD>((hr >> 16) & 0x1FFF);
}

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeResult(0x80004001);
constexpr HRESULT E_NOINTERFACE = MakeResult(0x80004002);
constexpr HRESULT E_POINTER = MakeResult(0x80004003);
constexpr HRESULT E_ABORT = MakeResult(0x80004004);
constexpr HRESULT E_FAIL = MakeResult(0x80004005);
constexpr HRESULT E_UNEXPECTED = MakeResult(0x8000FFFF);
// From here to E_INVALIDARG the facility is 7 and the low word is a system error number, for
// example 5 for access denied.
constexpr HRESULT E_ACCESSDENIED = MakeResult(0x80070005);
constexpr HRESULT E_HANDLE = MakeResult(0x80070006);
constexpr HRESULT E_OUTOFMEMORY = MakeResult(0x8007000E);
constexpr HRESULT E_INVALIDARG = MakeResult(0x80070057);

// The class, registry and connection codes all have facility 4, so only the low word separates
// them; the connection codes start at 0x0200.
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeResult(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeResult(0x80040111);
constexpr HRESULT REGDB_E_READREGDB = MakeResult(0x80040150);
constexpr HRESULT REGDB_E_WRITEREGDB = MakeResult(0x80040151);
constexpr HRESULT REGDB_E_KEYMISSING = MakeResult(0x80040152);
constexpr HRESULT REGDB_E_INVALIDVALUE = MakeResult(0x80040153);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeResult(0x80040154);
constexpr HRESULT REGDB_E_IIDNOTREG = MakeResult(0x80040155);
constexpr HRESULT CO_E_CLASSSTRING = MakeResult(0x800401F3);
constexpr HRESULT CO_E_DLLNOTFOUND = MakeResult(0x800401F8);
constexpr HRESULT CO_E_ERRORINDLL = MakeResult(0x800401F9);

constexpr HRESULT CONNECT_E_NOCONNECTION = MakeResult(0x80040200);
constexpr HRESULT CONNECT_E_ADVISELIMIT = MakeResult(0x80040201);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = MakeResult(0x80040202);
constexpr HRESULT CONNECT_E_OVERRIDDEN = MakeResult(0x80040203);

// Facility 2, shared with the TYPE_E codes further down. Code that sorts errors by facility alone
// can't tell a dispatch error from a type library error.
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = MakeResult(0x80020001);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeResult(0x80020003);
constexpr HRESULT DISP_E_PARAMNOTFOUND = MakeResult(0x80020004);
constexpr HRESULT DISP_E_TYPEMISMATCH = MakeResult(0x80020005);
constexpr HRESULT DISP_E_UNKNOWNNAME = MakeResult(0x80020006);
constexpr HRESULT DISP_E_NONAMEDARGS = MakeResult(0x80020007);
constexpr HRESULT DISP_E_BADVARTYPE = MakeResult(0x80020008);
constexpr HRESULT DISP_E_EXCEPTION = MakeResult(0x80020009);
constexpr HRESULT DISP_E_OVERFLOW = MakeResult(0x8002000A);
constexpr HRESULT DISP_E_BADINDEX = MakeResult(0x8002000B);
constexpr HRESULT DISP_E_UNKNOWNLCID = MakeResult(0x8002000C);
constexpr HRESULT DISP_E_ARRAYISLOCKED = MakeResult(0x8002000D);
constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeResult(0x8002000E);
constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = MakeResult(0x8002000F);

// The low words here start at 0x8000 or above, so they don't collide with the small DISP_E numbers
// of the same facility.
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = MakeResult(0x8002802B);
constexpr HRESULT TYPE_E_LIBNOTREGISTERED = MakeResult(0x8002801D);
constexpr HRESULT TYPE_E_CANTLOADLIBRARY = MakeResult(0x80029C4A);
constexpr HRESULT TYPE_E_REGISTRYACCESS = MakeResult(0x8002801C);

// Facility 3. Several low words repeat those of facility 7, such as 5 for access denied and 0x57
// for a bad parameter, yet the full values differ: STG_E_ACCESSDENIED is not equal to
// E_ACCESSDENIED.
constexpr HRESULT STG_E_INVALIDFUNCTION = MakeResult(0x80030001);
constexpr HRESULT STG_E_FILENOTFOUND = MakeResult(0x80030002);
constexpr HRESULT STG_E_ACCESSDENIED = MakeResult(0x80030005);
constexpr HRESULT STG_E_INVALIDPOINTER = MakeResult(0x80030009);
constexpr HRESULT STG_E_WRITEFAULT = MakeResult(0x8003001D);
constexpr HRESULT STG_E_READFAULT = MakeResult(0x8003001E);
constexpr HRESULT STG_E_INVALIDPARAMETER = MakeResult(0x80030057);
constexpr HRESULT STG_E_MEDIUMFULL = MakeResult(0x80030070);
constexpr HRESULT STG_E_FILEALREADYEXISTS = MakeResult(0x80030050);
constexpr HRESULT STG_E_INVALIDNAME = MakeResult(0x800300FC);

// As a facility, 10 sits in bits 16 and up, so a failure built with it looks like 0x800Annnn.
constexpr DWORD FACILITY_CONTROL = 10;

// Class contexts for activation.
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
// The three contexts above make 0x7; the remaining bit, 0x10, has no name here. Test a context
// with a bitwise and, not for equality.
constexpr DWORD CLSCTX_ALL = 0x17;

// Locales.
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;

// The fields add up to 16 bytes with no padding between them, which the byte comparison below
// depends on. The first three fields are integers in host byte order, so on a little-endian
// machine the raw bytes don't follow the order of the printed form.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline bool operator==(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b) {
    return !(a == b);
}
inline bool IsEqualGUID(REFGUID a, REFGUID b) {
    return a == b;
}
inline bool IsEqualIID(REFIID a, REFIID b) {
    return a == b;
}
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) {
    return a == b;
}

// Inline gives the program one shared object for each constant across all the sources that include
// it. The two names below hold copies, so compare by value and not by address.
inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr IID IID_NULL = GUID_NULL;
inline constexpr CLSID CLSID_NULL = GUID_NULL;

// Parses "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (braces required) into a GUID.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid);
HRESULT IIDFromString(LPCOLESTR text, IID* iid);
// Writes the braced form of a GUID, 38 characters and a NUL, into `text`; returns
// the number of characters written including the NUL, or 0 when `max` is too small.
int StringFromGUID2(REFGUID guid, LPOLESTR text, int max);
