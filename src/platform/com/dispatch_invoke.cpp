// Late binding over member tables: names to identifiers, and Invoke with
// positional and named arguments, argument coercion and the DISP_E_* errors.
#include <vector>

#include "platform/com/dispatch_table.h"

namespace ovt::platform {

namespace {

// Folds only A to Z, so u'A' (0x41) becomes u'a' (0x61). Any other character, an accented letter
// included, comes back as it is and must match exactly.
char16_t FoldAscii(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? c + (u'a' - u'A') : c;
}

// Identifier and kind are matched together because the get and put rows of one property can share
// an identifier. The first matching row wins; null means the table has none.
const MemberInfo* FindMember(const InterfaceInfo& table, DISPID id, MemberKind kind) {
    for (size_t i = 0; i < table.memberCount; ++i) {
        const MemberInfo& m = table.members[i];
        if (m.id == id && m.kind == kind) return &m;
    }
    return nullptr;
}

// Counts the arguments a caller must supply: every declared parameter except the retval, which
// travels back through the result instead.
size_t InputCount(const MemberInfo& m) {
    size_t n = 0;
    for (size_t i = 0; i < m.paramCount; ++i) {
        if ((m.params[i].flags & ParamRetval) == 0) ++n;
    }
    return n;
}

// VT_EMPTY stands for a member that declares no retval; it matches none of the retagging cases in
// DispInvoke.
VARTYPE RetvalType(const MemberInfo& m) {
    for (size_t i = 0; i < m.paramCount; ++i) {
        if (m.params[i].flags & ParamRetval) return m.params[i].vt;
    }
    return VT_EMPTY;
}

// Copies the error object of the failed call into `info`.
void FillExcepInfo(EXCEPINFO* info, HRESULT hr) {
    *info = EXCEPINFO{};
    info->scode = hr;
    IErrorInfo* error = nullptr;
    // GetErrorInfo hands over the thread's error object and clears it, so the reference is
    // released here. When there is none it returns S_FALSE, and the strings stay null beside the
    // scode. Strings that are filled in belong to the caller of Invoke.
    if (GetErrorInfo(0, &error) == S_OK && error != nullptr) {
        error->GetSource(&info->bstrSource);
        error->GetDescription(&info->bstrDescription);
        error->GetHelpFile(&info->bstrHelpFile);
        error->GetHelpContext(&info->dwHelpContext);
        error->Release();
    }
}

}  // namespace

bool NamesEqual(const char16_t* a, const char16_t* b) {
    if (a == nullptr || b == nullptr) return a == b;
    for (; *a != 0 && *b != 0; ++a, ++b) {
        if (FoldAscii(*a) != FoldAscii(*b)) return false;
    }
    // The loop ends at the first terminator, so the names are equal only if both end there: "Go"
    // against "GoTo" compares 0 with 'T' and fails.
    return *a == *b;
}

HRESULT DispGetIDsOfNames(const InterfaceInfo& table, REFIID riid, LPOLESTR* names, UINT count,
                          DISPID* ids) {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    if (count == 0) return S_OK;
    if (names == nullptr || ids == nullptr) return E_POINTER;
    const MemberInfo* member = nullptr;
    for (size_t i = 0; i < table.memberCount && member == nullptr; ++i) {
        if (NamesEqual(table.members[i].name, names[0])) member = &table.members[i];
    }
    HRESULT hr = S_OK;
    // names[0] is the member and the later names are its parameters. An unknown name doesn't end
    // the work: every slot of ids is still written, with DISPID_UNKNOWN where nothing matched.
    ids[0] = member != nullptr ? member->id : DISPID_UNKNOWN;
    if (member == nullptr) hr = DISP_E_UNKNOWNNAME;
    for (UINT n = 1; n < count; ++n) {
        ids[n] = DISPID_UNKNOWN;
        if (member != nullptr) {
            // Parameter names may be asked of any row that carries them.
            for (size_t i = 0; i < table.memberCount && ids[n] == DISPID_UNKNOWN; ++i) {
                const MemberInfo& m = table.members[i];
                if (m.id != member->id) continue;
                for (size_t p = 0; p < m.paramCount; ++p) {
                    if (NamesEqual(m.params[p].name, names[n])) {
                        // A parameter's identifier is its position in the row, which DispInvoke
                        // takes back as the index of a named argument.
                        ids[n] = static_cast<DISPID>(p);
                        break;
                    }
                }
            }
        }
        if (ids[n] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT DispInvoke(const InterfaceInfo& table, void* object, DISPID id, REFIID riid, WORD flags,
                   DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    if (params == nullptr) params = &none;
    if (params->cArgs > 0 && params->rgvarg == nullptr) return E_INVALIDARG;
    if (params->cNamedArgs > params->cArgs) return E_INVALIDARG;

    const MemberInfo* member = nullptr;
    bool anyWithId = false;
    for (size_t i = 0; i < table.memberCount; ++i) anyWithId |= table.members[i].id == id;
    if (!anyWithId) return DISP_E_MEMBERNOTFOUND;
    // A put flag decides alone, and both put forms lead to the same PropertyPut row. Otherwise a
    // method is tried before a property get, so a caller may pass both flags when its syntax can't
    // tell them apart.
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
        member = FindMember(table, id, MemberKind::PropertyPut);
    } else {
        if (flags & DISPATCH_METHOD) member = FindMember(table, id, MemberKind::Method);
        if (member == nullptr && (flags & DISPATCH_PROPERTYGET)) {
            member = FindMember(table, id, MemberKind::PropertyGet);
        }
    }
    if (member == nullptr || member->invoke == nullptr) return DISP_E_MEMBERNOTFOUND;

    const size_t expected = InputCount(*member);
    // The count must match exactly; no omitted argument is filled in. This also keeps the
    // positional loop below within sourceOf.
    if (params->cArgs != expected) return DISP_E_BADPARAMCOUNT;
    if (params->cNamedArgs > 0 && params->rgdispidNamedArgs == nullptr) return E_INVALIDARG;

    // Where each declared input comes from in rgvarg. The first cNamedArgs
    // elements are the named arguments, each for the parameter its identifier
    // gives (the parameter's position; a property put's value is
    // DISPID_PROPERTYPUT); the rest are the positional ones, last-first, for
    // the leading parameters.
    std::vector<UINT> sourceOf(expected);
    std::vector<bool> given(expected, false);
    const size_t positional = params->cArgs - params->cNamedArgs;
    for (size_t p = 0; p < positional; ++p) {
        // With three inputs and one named argument, rgvarg[0] is the named one and positional is
        // 2: parameter 0 comes from rgvarg[2] and parameter 1 from rgvarg[1].
        sourceOf[p] = static_cast<UINT>(params->cArgs - 1 - p);
        given[p] = true;
    }
    for (UINT i = 0; i < params->cNamedArgs; ++i) {
        DISPID named = params->rgdispidNamedArgs[i];
        if (named == DISPID_PROPERTYPUT && member->kind == MemberKind::PropertyPut) {
            named = static_cast<DISPID>(expected - 1);
        }
        // Refuses a parameter that is already filled. As the argument count equals expected,
        // passing this check for each named argument means every parameter has exactly one source.
        if (named < 0 || static_cast<size_t>(named) >= expected || given[named]) {
            if (argErr != nullptr) *argErr = i;
            return DISP_E_PARAMNOTFOUND;
        }
        sourceOf[named] = i;
        given[named] = true;
    }

    // Coerce each argument into its declared type.
    std::vector<VARIANT> args(expected);
    // Initialised up front so that clearArgs can run over the whole vector even when coercion
    // stops halfway.
    for (auto& a : args) VariantInit(&a);
    auto clearArgs = [&args] {
        for (auto& a : args) VariantClear(&a);
    };
    // Counts inputs only, while p also steps over the retval, so args and sourceOf are indexed by
    // declared.
    size_t declared = 0;
    for (size_t p = 0; p < member->paramCount; ++p) {
        const ParamInfo& info = member->params[p];
        if (info.flags & ParamRetval) continue;
        const UINT position = sourceOf[declared];
        VARIANT& source = params->rgvarg[position];
        // A VARIANT parameter keeps whatever type the caller sent, with by-reference values copied
        // out. Others are converted to the declared type, because the thunk reads the union field
        // without looking at vt. Either way args owns its copies.
        HRESULT hr = info.vt == VT_VARIANT
                         ? VariantCopyInd(&args[declared], &source)
                         : VariantChangeType(&args[declared], &source, 0, info.vt);
        if (FAILED(hr)) {
            // argErr is an index into rgvarg, not the parameter's position: the first of two
            // positional arguments is reported as 1.
            if (argErr != nullptr) *argErr = position;
            clearArgs();
            return hr == E_OUTOFMEMORY ? hr : (hr == DISP_E_OVERFLOW ? hr : DISP_E_TYPEMISMATCH);
        }
        ++declared;
    }

    VARIANT scratch;
    // A caller may decline the result, but the thunk still needs somewhere to store it. The
    // scratch value is cleared after success, which frees a returned string or releases an
    // interface.
    VARIANT* out = result != nullptr ? result : &scratch;
    VariantInit(out);
    HRESULT hr = member->invoke(object, args.data(), out);
    clearArgs();
    if (SUCCEEDED(hr)) {
        // Types that share a C++ representation (SHORT and VARIANT_BOOL, double
        // and DATE) travel as the member declares them.
        const VARTYPE retval = RetvalType(*member);
        // Only the tag changes, as the paired types share the same storage. A SHORT retval, for
        // example, is stored by the thunk as VT_BOOL when VARIANT_BOOL is the same C++ type, and
        // becomes VT_I2 here.
        if ((retval == VT_DATE && out->vt == VT_R8) ||
            ((retval == VT_I2 || retval == VT_BOOL) && (out->vt == VT_I2 || out->vt == VT_BOOL))) {
            out->vt = retval;
        }
        if (out == &scratch) VariantClear(&scratch);
        return hr;
    }
    // With an excepInfo the member's own code moves into scode and the caller sees
    // DISP_E_EXCEPTION; without one the code is returned directly.
    if (excepInfo != nullptr) {
        FillExcepInfo(excepInfo, hr);
        return DISP_E_EXCEPTION;
    }
    return hr;
}

}  // namespace ovt::platform
