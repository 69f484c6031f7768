/*
 * Checks how VARIANT values are cleared, copied, dereferenced and converted, with the focus on who
 * owns what afterwards. Small builders make the variants, and a reference-counting object on the
 * stack shows whether interface references are taken and given up in balance. The conversion tests
 * are driven by a table: each row is turned into a VARIANT, converted into a separate destination
 * and then in place, and compared field by field with the expected value. On failure the
 * destination, or the source when converting in place, must be unchanged. Strings made on the way
 * are freed by the tests, so leaks can be seen in a sanitizer build.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "ovt/oleauto.h"
#include "ovt/unknwn.h"

namespace {

// An object on the stack that counts references, notes when the count has
// dropped to zero (where a real object would be gone), and answers IUnknown,
// and IDispatch when asked to.
class CountedObject final : public IDispatch {
  public:
    // Passing false makes an object that answers IUnknown alone, for testing a conversion to
    // IDispatch that has to fail.
    explicit CountedObject(bool dispatch = true) : dispatch_(dispatch) {}

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IUnknown || (dispatch_ && riid == IID_IDispatch)) {
            *object = static_cast<IDispatch*>(this);
            // The pointer handed out carries a reference of its own, which the receiver has to
            // release.
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override {
        // Nothing is deleted, since the object lives on the stack. The flag stays set even if the
        // count rises again, so a release that came too early is still visible afterwards.
        if (--refs == 0) destroyed = true;
        return refs;
    }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

    // Starts with one reference, which the tests usually hand to a VARIANT through MakeUnknown.
    ULONG refs = 1;
    bool destroyed = false;

  private:
    bool dispatch_;
};

// Uses the length stored with the BSTR, so embedded NULs count. The view points into the string
// and is valid until that string is freed.
std::u16string_view Text(BSTR s) {
    return {s, SysStringLen(s)};
}

// The returned variant owns its string. Copying the struct, as the return does, doesn't copy the
// string, so just one holder may clear it.
VARIANT MakeBstr(std::u16string_view text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return v;
}

VARIANT MakeI4(LONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

// No reference is added: the variant stands for one the caller already has. Storing through
// punkVal also works for VT_DISPATCH, because the pointer members share the union and IDispatch
// derives from IUnknown.
VARIANT MakeUnknown(IUnknown* object, VARTYPE vt = VT_UNKNOWN) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    v.punkVal = object;
    return v;
}

TEST(VariantClear, FreesOwnedValuesAndLeavesReferencesAlone) {
    VARIANT text = MakeBstr(u"owned");  // a leak here shows in the sanitizer build
    EXPECT_EQ(VariantClear(&text), S_OK);
    EXPECT_EQ(text.vt, VT_EMPTY);

    CountedObject object;
    // Brings the count to 2, so that clearing the variant leaves 1 and the object isn't marked
    // destroyed.
    object.AddRef();
    VARIANT held = MakeUnknown(&object, VT_DISPATCH);
    EXPECT_EQ(VariantClear(&held), S_OK);
    EXPECT_EQ(object.refs, 1u);
    EXPECT_EQ(held.vt, VT_EMPTY);

    BSTR target = SysAllocString(u"kept");
    VARIANT byref;
    VariantInit(&byref);
    byref.vt = VT_BYREF | VT_BSTR;
    // The variant points at the caller's BSTR variable and owns neither it nor the string.
    // Clearing resets the type, and `target` must still be readable and freed separately.
    byref.pbstrVal = &target;
    EXPECT_EQ(VariantClear(&byref), S_OK);
    EXPECT_EQ(byref.vt, VT_EMPTY);
    EXPECT_EQ(Text(target), u"kept");
    SysFreeString(target);

    VARIANT bad;
    VariantInit(&bad);
    bad.vt = 0x7FF;
    EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
    // A type that isn't known is refused without resetting the variant, since there is no telling
    // what it would own.
    EXPECT_EQ(bad.vt, 0x7FF);
    EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

TEST(VariantCopy, DeepCopiesStringsAndCountsInterfaces) {
    const OLECHAR chars[] = {u'a', u'\0', u'b'};
    VARIANT src = MakeBstr(std::u16string_view(chars, 3));
    VARIANT dest = MakeBstr(u"replaced");  // cleared first, or the sanitizer sees a leak
    ASSERT_EQ(VariantCopy(&dest, &src), S_OK);
    EXPECT_EQ(dest.vt, VT_BSTR);
    // The copy must have a string of its own, because both variants are cleared below and a shared
    // one would be freed twice. The text comparison covers all three characters, including the one
    // behind the NUL.
    EXPECT_NE(dest.bstrVal, src.bstrVal);
    EXPECT_EQ(Text(dest.bstrVal), Text(src.bstrVal));
    VariantClear(&src);
    VariantClear(&dest);

    CountedObject object;
    VARIANT unk = MakeUnknown(&object);
    // `dest` is empty after the clear above, so the copy only adds a reference: 1 becomes 2.
    ASSERT_EQ(VariantCopy(&dest, &unk), S_OK);
    EXPECT_EQ(dest.punkVal, &object);
    EXPECT_EQ(object.refs, 2u);
    // Copying a variant onto itself must leave the count alone. Releasing the old value first
    // could let go of the very object being copied.
    EXPECT_EQ(VariantCopy(&dest, &dest), S_OK);
    EXPECT_EQ(object.refs, 2u);
    VariantClear(&dest);
    EXPECT_EQ(object.refs, 1u);

    LONG number = 5;
    VARIANT byref;
    VariantInit(&byref);
    byref.vt = VT_BYREF | VT_I4;
    byref.plVal = &number;
    // A reference is copied as a pointer, so `dest` names the same `number` and there is nothing
    // to free.
    ASSERT_EQ(VariantCopy(&dest, &byref), S_OK);
    EXPECT_EQ(dest.vt, VT_BYREF | VT_I4);
    EXPECT_EQ(dest.plVal, &number);
}

TEST(VariantCopy, KeepsAnInterfaceAliveThatOnlyTheDestinationHeld) {
    // `dest` holds the only reference; `src` names the same object. Clearing
    // `dest` before taking the new reference would destroy the object.
    CountedObject object;
    VARIANT dest = MakeUnknown(&object);
    VARIANT src = MakeUnknown(&object);
    ASSERT_EQ(VariantCopy(&dest, &src), S_OK);
    EXPECT_FALSE(object.destroyed);
    // The two variants stand for a single counted reference. The copy raises the count to 2 and
    // gives up the old value of `dest`, which brings it back to 1. Neither variant is cleared
    // afterwards, as the object is on the stack.
    EXPECT_EQ(object.refs, 1u);
    EXPECT_EQ(dest.punkVal, &object);
}

TEST(VariantCopy, RejectsBadTypesWithoutTouchingTheDestination) {
    VARIANT bad;
    VariantInit(&bad);
    bad.vt = VT_ARRAY | VT_I4;
    VARIANT dest = MakeI4(7);
    // The source type has to be checked before the destination is cleared, or the 7 would be lost
    // on failure.
    EXPECT_EQ(VariantCopy(&dest, &bad), DISP_E_BADVARTYPE);
    EXPECT_EQ(dest.vt, VT_I4);
    EXPECT_EQ(dest.lVal, 7);
    EXPECT_EQ(VariantCopy(nullptr, &dest), E_INVALIDARG);
}

TEST(VariantCopyInd, TakesOffOneLevelOfReference) {
    LONG number = 42;
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_I4;
    ref.plVal = &number;
    VARIANT dest;
    VariantInit(&dest);
    // The result is a plain I4 holding 42, no longer tied to `number`.
    ASSERT_EQ(VariantCopyInd(&dest, &ref), S_OK);
    EXPECT_EQ(dest.vt, VT_I4);
    EXPECT_EQ(dest.lVal, 42);

    BSTR text = SysAllocString(u"by reference");
    ref.vt = VT_BYREF | VT_BSTR;
    ref.pbstrVal = &text;
    // Following the reference gives a new string, so `dest` and `text` are freed independently.
    ASSERT_EQ(VariantCopyInd(&dest, &ref), S_OK);
    EXPECT_EQ(dest.vt, VT_BSTR);
    EXPECT_NE(dest.bstrVal, text);
    EXPECT_EQ(Text(dest.bstrVal), u"by reference");

    // In place: the reference becomes the value it named.
    ASSERT_EQ(VariantCopyInd(&ref, &ref), S_OK);
    EXPECT_EQ(ref.vt, VT_BSTR);
    // The variant now owns a copy of the string. That is why it is cleared and `text` is freed as
    // well, without freeing anything twice.
    EXPECT_NE(ref.bstrVal, text);
    VariantClear(&ref);
    SysFreeString(text);

    VARIANT inner = MakeI4(9);
    VARIANT outer;
    VariantInit(&outer);
    outer.vt = VT_BYREF | VT_VARIANT;
    outer.pvarVal = &inner;
    // `dest` still owns the string copied earlier, and this copy has to free it before storing the
    // 9.
    ASSERT_EQ(VariantCopyInd(&dest, &outer), S_OK);
    EXPECT_EQ(dest.vt, VT_I4);
    EXPECT_EQ(dest.lVal, 9);

    outer.pvarVal = nullptr;
    // A null inner pointer is found before anything is written, so `dest` keeps the 9 from the
    // copy above.
    EXPECT_EQ(VariantCopyInd(&dest, &outer), E_INVALIDARG);
    EXPECT_EQ(dest.lVal, 9);
}

// ---- VariantChangeType --------------------------------------------------

// A value of a case table: a type and the one field that matters for it.
struct Value {
    VARTYPE vt;
    // Signed integers, error codes and booleans use this field. Unsigned types use `u`, so that
    // values above INT64_MAX can be given exactly.
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    std::u16string_view s = {};
};

Value Of(VARTYPE vt) {
    return {vt};
}
// This builder and the ones below fill Value by position, so their zeros depend on the field order
// vt, i, u, d, s. Reordering the fields would put numbers in the wrong place.
Value Int(VARTYPE vt, int64_t i) {
    return {vt, i};
}
Value UInt(VARTYPE vt, uint64_t u) {
    return {vt, 0, u};
}
Value Real(VARTYPE vt, double d) {
    return {vt, 0, 0, d};
}
Value Str(std::u16string_view s) {
    return {VT_BSTR, 0, 0, 0, s};
}
Value Bool(bool b) {
    // True is -1, with all bits set, as VARIANT booleans have it, and not the 1 of C++.
    return {VT_BOOL, b ? -1 : 0};
}

// Turns a table value into a VARIANT, with the type choosing which field is read. The caller must
// clear the result, since a VT_BSTR value allocates a string. Types without a case of their own,
// such as VT_EMPTY and VT_NULL, get the type alone.
VARIANT Make(const Value& value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = value.vt;
    switch (value.vt) {
        case VT_I1:
            v.cVal = static_cast<CHAR>(value.i);
            break;
        case VT_UI1:
            v.bVal = static_cast<BYTE>(value.u);
            break;
        case VT_I2:
        case VT_BOOL:
            v.iVal = static_cast<SHORT>(value.i);
            break;
        case VT_UI2:
            v.uiVal = static_cast<USHORT>(value.u);
            break;
        case VT_I4:
        case VT_INT:
        case VT_ERROR:
            v.lVal = static_cast<LONG>(value.i);
            break;
        case VT_UI4:
        case VT_UINT:
            v.ulVal = static_cast<ULONG>(value.u);
            break;
        case VT_I8:
            v.llVal = value.i;
            break;
        case VT_UI8:
            v.ullVal = value.u;
            break;
        case VT_R4:
            v.fltVal = static_cast<float>(value.d);
            break;
        case VT_R8:
        case VT_DATE:
            v.dblVal = value.d;
            break;
        case VT_BSTR:
            // Replaces the whole variant, type included, with one that owns a newly allocated
            // string.
            v = MakeBstr(value.s);
            break;
        default:
            break;
    }
    return v;
}

// NaN doesn't compare equal to itself, so it needs its own test. Other values must match exactly,
// with no tolerance.
bool SameReal(double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

::testing::AssertionResult Holds(const VARIANT& v, const Value& want) {
    // The type is checked first because the union field read below has a meaning only if it
    // matches.
    if (v.vt != want.vt) return ::testing::AssertionFailure() << "type " << v.vt;
    bool same = true;
    switch (want.vt) {
        case VT_I1:
            // The cast makes the comparison signed even where plain char is unsigned; otherwise
            // -128 would read as 128.
            same = static_cast<int8_t>(v.cVal) == want.i;
            break;
        case VT_UI1:
            same = v.bVal == want.u;
            break;
        case VT_I2:
        case VT_BOOL:
            same = v.iVal == want.i;
            break;
        case VT_UI2:
            same = v.uiVal == want.u;
            break;
        case VT_I4:
        case VT_INT:
        case VT_ERROR:
            same = v.lVal == want.i;
            break;
        case VT_UI4:
        case VT_UINT:
            same = v.ulVal == want.u;
            break;
        case VT_I8:
            same = v.llVal == want.i;
            break;
        case VT_UI8:
            same = v.ullVal == want.u;
            break;
        case VT_R4:
            // The expected value is narrowed to float too. The double 0.1 and the float nearest to
            // 0.1 differ, so comparing without the cast would fail for a correct result.
            same = SameReal(v.fltVal, static_cast<float>(want.d));
            break;
        case VT_R8:
        case VT_DATE:
            same = SameReal(v.dblVal, want.d);
            break;
        case VT_BSTR:
            same = Text(v.bstrVal) == want.s;
            break;
        default:
            // For types without a value to compare, such as VT_EMPTY and VT_NULL, the matching
            // type is enough.
            break;
    }
    if (same) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "value ";
    if (want.vt == VT_BSTR) {
        // Characters outside ASCII are shown as '?', since the message is a narrow string.
        for (char16_t c : Text(v.bstrVal)) failure << static_cast<char>(c < 128 ? c : '?');
    } else {
        // Prints the same union bytes both as a 64-bit integer and as a double. Which of the two
        // is useful depends on the type.
        failure << v.llVal << " / " << v.dblVal;
    }
    return failure;
}

struct ChangeCase {
    const char* what;
    Value from;
    VARTYPE to;
    HRESULT hr;
    // Rows that expect an error leave this at its default, and it isn't looked at for them.
    Value want = Of(VT_EMPTY);
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rounding comes before the range check. 2147483647.5 rounds to the even 2147483648 and overflows
// an I4, while -2147483648.5 rounds to -2147483648 and fits. In the same way -0.4 becomes 0 and
// fits a UI1, but -0.6 becomes -1 and doesn't. Text isn't rounded to an integer: "2.5" to I4 is a
// type mismatch, though the number 2.5 gives 2. Malformed text gives a mismatch, and well-formed
// text that is too large gives an overflow.
const ChangeCase kChangeCases[] = {
    // To text.
    {"I4 to text", Int(VT_I4, -7), VT_BSTR, S_OK, Str(u"-7")},
    {"largest UI8 to text", UInt(VT_UI8, UINT64_MAX), VT_BSTR, S_OK, Str(u"18446744073709551615")},
    {"smallest I8 to text", Int(VT_I8, INT64_MIN), VT_BSTR, S_OK, Str(u"-9223372036854775808")},
    {"I1 to text", Int(VT_I1, -128), VT_BSTR, S_OK, Str(u"-128")},
    {"R8 to text", Real(VT_R8, 2.5), VT_BSTR, S_OK, Str(u"2.5")},
    {"R8 0.1 to text", Real(VT_R8, 0.1), VT_BSTR, S_OK, Str(u"0.1")},
    {"R4 0.1 to text", Real(VT_R4, 0.1), VT_BSTR, S_OK, Str(u"0.1")},
    {"DATE to text", Real(VT_DATE, 36526.5), VT_BSTR, S_OK, Str(u"36526.5")},
    {"true to text", Bool(true), VT_BSTR, S_OK, Str(u"True")},
    {"false to text", Bool(false), VT_BSTR, S_OK, Str(u"False")},
    {"empty to text", Of(VT_EMPTY), VT_BSTR, S_OK, Str(u"")},
    // Empty and null.
    {"empty to I4", Of(VT_EMPTY), VT_I4, S_OK, Int(VT_I4, 0)},
    {"empty to BOOL", Of(VT_EMPTY), VT_BOOL, S_OK, Bool(false)},
    {"empty to DATE", Of(VT_EMPTY), VT_DATE, S_OK, Real(VT_DATE, 0)},
    {"empty to null", Of(VT_EMPTY), VT_NULL, S_OK, Of(VT_NULL)},
    {"null to null", Of(VT_NULL), VT_NULL, S_OK, Of(VT_NULL)},
    {"null to I4", Of(VT_NULL), VT_I4, DISP_E_TYPEMISMATCH},
    {"null to text", Of(VT_NULL), VT_BSTR, DISP_E_TYPEMISMATCH},
    {"null to empty", Of(VT_NULL), VT_EMPTY, DISP_E_TYPEMISMATCH},
    // Rounding halves to even.
    {"2.5 to I4", Real(VT_R8, 2.5), VT_I4, S_OK, Int(VT_I4, 2)},
    {"3.5 to I4", Real(VT_R8, 3.5), VT_I4, S_OK, Int(VT_I4, 4)},
    {"-2.5 to I4", Real(VT_R8, -2.5), VT_I4, S_OK, Int(VT_I4, -2)},
    {"-3.5 to I2", Real(VT_R8, -3.5), VT_I2, S_OK, Int(VT_I2, -4)},
    {"2.4999 to I4", Real(VT_R8, 2.4999), VT_I4, S_OK, Int(VT_I4, 2)},
    {"2.5000001 to I4", Real(VT_R8, 2.5000001), VT_I4, S_OK, Int(VT_I4, 3)},
    {"R4 1.5 to UI1", Real(VT_R4, 1.5), VT_UI1, S_OK, UInt(VT_UI1, 2)},
    {"DATE 0.5 to I4", Real(VT_DATE, 0.5), VT_I4, S_OK, Int(VT_I4, 0)},
    {"-0.4 to UI1", Real(VT_R8, -0.4), VT_UI1, S_OK, UInt(VT_UI1, 0)},
    // Ranges.
    {"127 to I1", Int(VT_I4, 127), VT_I1, S_OK, Int(VT_I1, 127)},
    {"128 to I1", Int(VT_I4, 128), VT_I1, DISP_E_OVERFLOW},
    {"-129 to I1", Int(VT_I4, -129), VT_I1, DISP_E_OVERFLOW},
    {"255 to UI1", Int(VT_I4, 255), VT_UI1, S_OK, UInt(VT_UI1, 255)},
    {"256 to UI1", Int(VT_I4, 256), VT_UI1, DISP_E_OVERFLOW},
    {"-1 to UI4", Int(VT_I4, -1), VT_UI4, DISP_E_OVERFLOW},
    {"largest UI4 to I4", UInt(VT_UI4, UINT32_MAX), VT_I4, DISP_E_OVERFLOW},
    {"largest UI4 to UINT", UInt(VT_UI4, UINT32_MAX), VT_UINT, S_OK, UInt(VT_UINT, UINT32_MAX)},
    {"2^31 to INT", Int(VT_I8, 2147483648LL), VT_INT, DISP_E_OVERFLOW},
    {"largest UI8 to I8", UInt(VT_UI8, UINT64_MAX), VT_I8, DISP_E_OVERFLOW},
    {"I8 to UI8", Int(VT_I8, INT64_MAX), VT_UI8, S_OK, UInt(VT_UI8, INT64_MAX)},
    {"R8 just under 2^31 to I4", Real(VT_R8, 2147483647.4), VT_I4, S_OK, Int(VT_I4, INT32_MAX)},
    {"R8 rounding to 2^31 to I4", Real(VT_R8, 2147483647.5), VT_I4, DISP_E_OVERFLOW},
    {"R8 -2^31 - 0.5 to I4", Real(VT_R8, -2147483648.5), VT_I4, S_OK, Int(VT_I4, INT32_MIN)},
    {"R8 2^63 to I8", Real(VT_R8, 9223372036854775808.0), VT_I8, DISP_E_OVERFLOW},
    {"R8 2^64 to UI8", Real(VT_R8, 18446744073709551616.0), VT_UI8, DISP_E_OVERFLOW},
    {"-0.6 to UI1", Real(VT_R8, -0.6), VT_UI1, DISP_E_OVERFLOW},
    {"NaN to I4", Real(VT_R8, kNaN), VT_I4, DISP_E_OVERFLOW},
    {"1e39 to R4", Real(VT_R8, 1e39), VT_R4, DISP_E_OVERFLOW},
    {"R8 to R4", Real(VT_R8, 0.5), VT_R4, S_OK, Real(VT_R4, 0.5)},
    {"I8 to R8", Int(VT_I8, -3), VT_R8, S_OK, Real(VT_R8, -3)},
    {"R8 past the last date", Real(VT_R8, 2958466.0), VT_DATE, DISP_E_OVERFLOW},
    {"R8 before the first date", Real(VT_R8, -657435.0), VT_DATE, DISP_E_OVERFLOW},
    // Booleans are -1 and 0.
    {"5 to BOOL", Int(VT_I4, 5), VT_BOOL, S_OK, Bool(true)},
    {"0.25 to BOOL", Real(VT_R8, 0.25), VT_BOOL, S_OK, Bool(true)},
    {"0 to BOOL", Int(VT_UI8, 0), VT_BOOL, S_OK, Bool(false)},
    {"true to I4", Bool(true), VT_I4, S_OK, Int(VT_I4, -1)},
    {"true to R8", Bool(true), VT_R8, S_OK, Real(VT_R8, -1)},
    {"true to UI1", Bool(true), VT_UI1, DISP_E_OVERFLOW},
    // Text to integers.
    {"padded text to I4", Str(u" \t42 "), VT_I4, S_OK, Int(VT_I4, 42)},
    {"signed text to I2", Str(u"+7"), VT_I2, S_OK, Int(VT_I2, 7)},
    {"negative text to I4", Str(u"-12"), VT_I4, S_OK, Int(VT_I4, -12)},
    {"smallest I8 text", Str(u"-9223372036854775808"), VT_I8, S_OK, Int(VT_I8, INT64_MIN)},
    {"minus zero to UI4", Str(u"-0"), VT_UI4, S_OK, UInt(VT_UI4, 0)},
    {"minus one to UI4", Str(u"-1"), VT_UI4, DISP_E_OVERFLOW},
    {"2^31 text to I4", Str(u"2147483648"), VT_I4, DISP_E_OVERFLOW},
    {"huge text to UI8", Str(u"99999999999999999999999"), VT_UI8, DISP_E_OVERFLOW},
    {"empty text to I4", Str(u""), VT_I4, DISP_E_TYPEMISMATCH},
    {"blank text to I4", Str(u"   "), VT_I4, DISP_E_TYPEMISMATCH},
    {"sign alone to I4", Str(u"-"), VT_I4, DISP_E_TYPEMISMATCH},
    {"inner space to I4", Str(u"4 2"), VT_I4, DISP_E_TYPEMISMATCH},
    {"trailing letters to I4", Str(u"12abc"), VT_I4, DISP_E_TYPEMISMATCH},
    {"fraction to I4", Str(u"2.5"), VT_I4, DISP_E_TYPEMISMATCH},
    {"wide digit to I4", Str(u"\uFF11"), VT_I4, DISP_E_TYPEMISMATCH},
    // Text to floating point.
    {"text to R8", Str(u"2.5"), VT_R8, S_OK, Real(VT_R8, 2.5)},
    {"exponent text to R8", Str(u" -1.5e3 "), VT_R8, S_OK, Real(VT_R8, -1500)},
    {"leading point to R8", Str(u".5"), VT_R8, S_OK, Real(VT_R8, 0.5)},
    {"trailing point to R8", Str(u"5."), VT_R8, S_OK, Real(VT_R8, 5)},
    {"negative exponent to R8", Str(u"25E-1"), VT_R8, S_OK, Real(VT_R8, 2.5)},
    {"underflow to R8", Str(u"1e-400"), VT_R8, S_OK, Real(VT_R8, 0)},
    {"overflow to R8", Str(u"1e400"), VT_R8, DISP_E_OVERFLOW},
    {"overflow with a fraction", Str(u"0.001e312"), VT_R8, DISP_E_OVERFLOW},
    {"exponent without digits", Str(u"1e"), VT_R8, DISP_E_TYPEMISMATCH},
    {"exponent alone", Str(u"e5"), VT_R8, DISP_E_TYPEMISMATCH},
    {"point alone", Str(u"."), VT_R8, DISP_E_TYPEMISMATCH},
    {"two points", Str(u"1.2.3"), VT_R8, DISP_E_TYPEMISMATCH},
    {"inf text", Str(u"inf"), VT_R8, DISP_E_TYPEMISMATCH},
    {"nan text", Str(u"nan"), VT_R8, DISP_E_TYPEMISMATCH},
    {"hex text", Str(u"0x10"), VT_R8, DISP_E_TYPEMISMATCH},
    {"text to R4", Str(u"0.1"), VT_R4, S_OK, Real(VT_R4, 0.1)},
    {"too big for R4", Str(u"1e39"), VT_R4, DISP_E_OVERFLOW},
    {"text to DATE", Str(u"36526.5"), VT_DATE, S_OK, Real(VT_DATE, 36526.5)},
    {"text past the last date", Str(u"3e6"), VT_DATE, DISP_E_OVERFLOW},
    // Text to booleans.
    {"true text", Str(u"TrUe"), VT_BOOL, S_OK, Bool(true)},
    {"false text", Str(u" FALSE "), VT_BOOL, S_OK, Bool(false)},
    {"zero text to BOOL", Str(u"0"), VT_BOOL, S_OK, Bool(false)},
    {"fraction text to BOOL", Str(u"0.5"), VT_BOOL, S_OK, Bool(true)},
    {"other text to BOOL", Str(u"yes"), VT_BOOL, DISP_E_TYPEMISMATCH},
    {"text to text", Str(u"same"), VT_BSTR, S_OK, Str(u"same")},
    // Error codes only stay error codes.
    {"error to error", Int(VT_ERROR, DISP_E_PARAMNOTFOUND), VT_ERROR, S_OK,
     Int(VT_ERROR, DISP_E_PARAMNOTFOUND)},
    {"error to I4", Int(VT_ERROR, 5), VT_I4, DISP_E_TYPEMISMATCH},
    {"I4 to error", Int(VT_I4, 5), VT_ERROR, DISP_E_TYPEMISMATCH},
    {"I4 to unknown", Int(VT_I4, 5), VT_UNKNOWN, DISP_E_TYPEMISMATCH},
    // Types that are not converted.
    {"to CY", Int(VT_I4, 1), VT_CY, DISP_E_BADVARTYPE},
    {"to DECIMAL", Int(VT_I4, 1), VT_DECIMAL, DISP_E_BADVARTYPE},
    {"to VARIANT", Int(VT_I4, 1), VT_VARIANT, DISP_E_BADVARTYPE},
    {"to a reference", Int(VT_I4, 1), VT_BYREF | VT_I4, DISP_E_BADVARTYPE},
    {"to an array", Int(VT_I4, 1), VT_ARRAY | VT_I4, DISP_E_BADVARTYPE},
    {"to an unknown number", Int(VT_I4, 1), 0x7FF, DISP_E_BADVARTYPE},
    {"from CY", Int(VT_CY, 1), VT_I4, DISP_E_BADVARTYPE},
};

TEST(VariantChangeType, ConvertsByTheCaseTable) {
    for (const auto& c : kChangeCases) {
        SCOPED_TRACE(c.what);
        VARIANT src = Make(c.from);
        // The destination starts with a known I4, so the failure branch below can tell an
        // untouched destination from one that was cleared or half written.
        VARIANT dest = MakeI4(0x5A5A);
        EXPECT_EQ(VariantChangeType(&dest, &src, 0, c.to), c.hr);
        if (c.hr == S_OK) {
            EXPECT_TRUE(Holds(dest, c.want));
        } else {
            EXPECT_TRUE(Holds(dest, Int(VT_I4, 0x5A5A))) << "destination changed on failure";
        }
        // Checked before the in-place conversion, which is allowed to change `src`.
        EXPECT_TRUE(Holds(src, c.from)) << "source changed";
        // Frees a converted string before the next row makes a new destination.
        VariantClear(&dest);

        // The same conversion in place.
        EXPECT_EQ(VariantChangeType(&src, &src, 0, c.to), c.hr);
        EXPECT_TRUE(Holds(src, c.hr == S_OK ? c.want : c.from));
        VariantClear(&src);
    }
}

TEST(VariantChangeType, AlphaBoolGivesTheSameWords) {
    VARIANT src = Make(Bool(true));
    VARIANT dest;
    VariantInit(&dest);
    // VARIANT_ALPHABOOL asks for words, and the table shows that flags of 0 give "True" as well,
    // so the flag changes nothing here.
    ASSERT_EQ(VariantChangeType(&dest, &src, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
    EXPECT_TRUE(Holds(dest, Str(u"True")));
    VariantClear(&dest);
}

TEST(VariantChangeType, DereferencesReferenceSources) {
    VARIANT dest;
    VariantInit(&dest);

    BSTR text = SysAllocString(u" 17 ");
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_BSTR;
    ref.pbstrVal = &text;
    // The reference is followed first and the text then parsed with its blanks skipped, giving 17.
    // The string itself is left as it was.
    ASSERT_EQ(VariantChangeType(&dest, &ref, 0, VT_I4), S_OK);
    EXPECT_TRUE(Holds(dest, Int(VT_I4, 17)));
    EXPECT_EQ(Text(text), u" 17 ");

    // A by-reference variant holding a value, and one holding a reference.
    VARIANT inner = Make(Real(VT_R8, 2.5));
    VARIANT outer;
    VariantInit(&outer);
    outer.vt = VT_BYREF | VT_VARIANT;
    outer.pvarVal = &inner;
    // The inner double is reached through the reference and rounded half to even, so 2.5 gives 2.
    ASSERT_EQ(VariantChangeType(&dest, &outer, 0, VT_I2), S_OK);
    EXPECT_TRUE(Holds(dest, Int(VT_I2, 2)));

    // A plain assignment is enough, since the old double and the new reference own nothing.
    // `outer` now leads to `inner`, which leads to `text`, so two levels have to be followed.
    inner = ref;
    ASSERT_EQ(VariantChangeType(&dest, &outer, 0, VT_BSTR), S_OK);
    // Text to text copies the blanks unchanged; they are skipped only when a number is read.
    EXPECT_TRUE(Holds(dest, Str(u" 17 ")));
    VariantClear(&dest);

    // Converting a reference in place replaces it with the value; the
    // referenced string still belongs to its holder.
    ASSERT_EQ(VariantChangeType(&ref, &ref, 0, VT_R8), S_OK);
    EXPECT_TRUE(Holds(ref, Real(VT_R8, 17)));
    EXPECT_EQ(Text(text), u" 17 ");
    SysFreeString(text);
}

TEST(VariantChangeType, MovesBetweenInterfacesThroughQueryInterface) {
    CountedObject object;
    VARIANT unk = MakeUnknown(&object);
    VARIANT dest;
    VariantInit(&dest);
    ASSERT_EQ(VariantChangeType(&dest, &unk, 0, VT_DISPATCH), S_OK);
    EXPECT_EQ(dest.vt, VT_DISPATCH);
    EXPECT_EQ(dest.pdispVal, static_cast<IDispatch*>(&object));
    // QueryInterface added a reference for `dest`, while `unk` keeps its own. Clearing `dest`
    // brings the count back to 1.
    EXPECT_EQ(object.refs, 2u);
    VariantClear(&dest);
    EXPECT_EQ(object.refs, 1u);

    // In place the source's reference is given up for the new one.
    object.AddRef();
    ASSERT_EQ(VariantChangeType(&unk, &unk, 0, VT_DISPATCH), S_OK);
    EXPECT_EQ(object.refs, 2u);
    VariantClear(&unk);

    CountedObject plain(false);
    VARIANT plainUnk = MakeUnknown(&plain);
    // The error from QueryInterface is passed on as it is. `dest` stays empty, and no reference to
    // `plain` is left behind.
    EXPECT_EQ(VariantChangeType(&dest, &plainUnk, 0, VT_DISPATCH), E_NOINTERFACE);
    EXPECT_EQ(dest.vt, VT_EMPTY);
    EXPECT_EQ(plain.refs, 1u);

    // This variant stands for the one reference left, without adding to the count.
    VARIANT disp = MakeUnknown(&object, VT_DISPATCH);
    // An interface isn't turned into a number or text; only the other interface type is a possible
    // target.
    EXPECT_EQ(VariantChangeType(&dest, &disp, 0, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(VariantChangeType(&dest, &disp, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
    // The way from IDispatch to IUnknown also takes a reference for `dest`, so the clear below
    // returns the count to 1.
    ASSERT_EQ(VariantChangeType(&dest, &disp, 0, VT_UNKNOWN), S_OK);
    EXPECT_EQ(dest.punkVal, static_cast<IUnknown*>(&object));
    VariantClear(&dest);
    EXPECT_EQ(object.refs, 1u);

    EXPECT_EQ(VariantChangeType(nullptr, &disp, 0, VT_I4), E_INVALIDARG);
}

}  // namespace
