// Late binding with named arguments: positional and named arguments in any
// order and mix, the put value by DISPID_PROPERTYPUT, and the errors of
// identifiers that name no parameter or one already given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovt/oleauto.h"
#include "platform/com/dispatch_rows.h"

namespace ovt::platform {
namespace {

// What the members were called with.
struct Target {
    HRESULT Combine(LONG first, BSTR text, LONG last) {
        // Narrowing character by character is enough for the ASCII texts used here; the end comes
        // from the stored length, not from a NUL.
        calls.push_back(std::to_string(first) + "," + std::string(text, text + SysStringLen(text)) +
                        "," + std::to_string(last));
        return S_OK;
    }
    HRESULT put_Value(LONG value) {
        calls.push_back("value=" + std::to_string(value));
        return S_OK;
    }
    std::vector<std::string> calls;
};

constexpr DISPID kCombine = 1;
constexpr DISPID kValue = 2;
// A parameter's index in this array is the identifier a named argument uses for it: 0 for First, 1
// for Text, 2 for Last.
constexpr ParamInfo kCombineParams[] = {{u"First", VT_I4, nullptr, ParamIn},
                                        {u"Text", VT_BSTR, nullptr, ParamIn},
                                        {u"Last", VT_I4, nullptr, ParamIn}};
// The rows tie a member identifier and a kind of call to a method of Target; kValue is reachable
// as a property put only.
const MemberInfo kRows[] = {
    OVT_ROW(Target, Combine, u"Combine", kCombine, Method, kCombineParams, nullptr, 0),
    OVT_ROW(Target, put_Value, u"Value", kValue, PropertyPut, rows::kPutLong, nullptr, 0),
};
const InterfaceInfo kTable{u"ITarget", &IID_IDispatch, true, nullptr, kRows, std::size(kRows)};

// An argument as the caller puts it into rgvarg: a number or a text.
struct Arg {
    // Ignored when text is set; a null text makes the argument a VT_I4.
    LONG number;
    const char16_t* text = nullptr;
};

struct NamedCase {
    const char* name;
    DISPID member;
    WORD flags;
    std::vector<Arg> rgvarg;  // in rgvarg order: the named ones first
    // named[i] belongs to rgvarg[i]. The entries of rgvarg left over are positional and run from
    // the last parameter back to the first.
    std::vector<DISPID> named;
    HRESULT expected;
    // Null means the member must not have been reached at all.
    const char* call;  // what the member saw, when it was called
    // 99 stands where the failure blames no argument, so the caller's variable has to keep its
    // starting value.
    UINT argErr;       // when the call fails at an argument
};

TEST(NamedArguments, MapToTheParametersTheyNameAndMixWithPositionalOnes) {
    // Traced for "named after a positional": named {2, 1} sends rgvarg[0] = 3 to Last and
    // rgvarg[1] = "t" to Text, and the one entry left, rgvarg[2] = 1, is positional and becomes
    // First, giving "1,t,3". In "names one twice" the second 2 is the offender, so the error index
    // is 1.
    const NamedCase cases[] = {
        {"positional only", kCombine, DISPATCH_METHOD, {{3}, {0, u"t"}, {1}}, {}, S_OK, "1,t,3", 0},
        {"all named, out of order",
         kCombine,
         DISPATCH_METHOD,
         {{0, u"t"}, {3}, {1}},
         {1, 2, 0},
         S_OK,
         "1,t,3",
         0},
        {"named after a positional",
         kCombine,
         DISPATCH_METHOD,
         {{3}, {0, u"t"}, {1}},
         {2, 1},
         S_OK,
         "1,t,3",
         0},
        {"two positional, the last named",
         kCombine,
         DISPATCH_METHOD,
         {{9}, {0, u"t"}, {1}},
         {2},
         S_OK,
         "1,t,9",
         0},
        {"a named argument is coerced",
         kCombine,
         DISPATCH_METHOD,
         {{0, u"7"}, {0, u"t"}, {1}},
         {2},
         S_OK,
         "1,t,7",
         0},
        {"put value by DISPID_PROPERTYPUT",
         kValue,
         DISPATCH_PROPERTYPUT,
         {{5}},
         {DISPID_PROPERTYPUT},
         S_OK,
         "value=5",
         0},
        {"put value positional", kValue, DISPATCH_PROPERTYPUT, {{6}}, {}, S_OK, "value=6", 0},

        {"names a positional one",
         kCombine,
         DISPATCH_METHOD,
         {{3}, {0, u"t"}, {1}},
         {0},
         DISP_E_PARAMNOTFOUND,
         nullptr,
         0},
        {"names one twice",
         kCombine,
         DISPATCH_METHOD,
         {{3}, {4}, {1}},
         {2, 2},
         DISP_E_PARAMNOTFOUND,
         nullptr,
         1},
        {"names no parameter",
         kCombine,
         DISPATCH_METHOD,
         {{0, u"t"}, {3}, {1}},
         {1, 3},
         DISP_E_PARAMNOTFOUND,
         nullptr,
         1},
        {"negative identifier",
         kCombine,
         DISPATCH_METHOD,
         {{3}, {0, u"t"}, {1}},
         {-7},
         DISP_E_PARAMNOTFOUND,
         nullptr,
         0},
        {"put value identifier on a method",
         kCombine,
         DISPATCH_METHOD,
         {{3}, {0, u"t"}, {1}},
         {DISPID_PROPERTYPUT},
         DISP_E_PARAMNOTFOUND,
         nullptr,
         0},
        {"put value under another identifier",
         kValue,
         DISPATCH_PROPERTYPUT,
         {{5}},
         {5},
         DISP_E_PARAMNOTFOUND,
         nullptr,
         0},
        {"a named argument of the wrong type",
         kCombine,
         DISPATCH_METHOD,
         {{0, u"t"}, {0, u"x"}, {1}},
         {1, 2},
         DISP_E_TYPEMISMATCH,
         nullptr,
         1},
        {"too few arguments",
         kCombine,
         DISPATCH_METHOD,
         {{0, u"t"}, {1}},
         {1},
         DISP_E_BADPARAMCOUNT,
         nullptr,
         99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<VARIANT> rgvarg(c.rgvarg.size());
        for (size_t i = 0; i < rgvarg.size(); ++i) {
            VariantInit(&rgvarg[i]);
            if (c.rgvarg[i].text != nullptr) {
                rgvarg[i].vt = VT_BSTR;
                rgvarg[i].bstrVal = SysAllocString(c.rgvarg[i].text);
            } else {
                rgvarg[i].vt = VT_I4;
                rgvarg[i].lVal = c.rgvarg[i].number;
            }
        }
        // DISPPARAMS takes a pointer to non-const identifiers, while the case itself is const.
        std::vector<DISPID> named = c.named;
        // Without named arguments the identifier pointer is null and its count 0, the usual form
        // of a purely positional call.
        DISPPARAMS params{rgvarg.data(), named.empty() ? nullptr : named.data(),
                          static_cast<UINT>(rgvarg.size()), static_cast<UINT>(named.size())};
        Target target;
        // No case has that many arguments, so 99 can't be mistaken for an index that DispInvoke
        // reported.
        UINT argErr = 99;
        EXPECT_EQ(DispInvoke(kTable, &target, c.member, IID_NULL, c.flags, &params, nullptr,
                             nullptr, &argErr),
                  c.expected);
        // Comparing the whole list also proves that the member ran exactly once. The error index
        // is examined just for calls that fail.
        if (c.call != nullptr) {
            EXPECT_EQ(target.calls, std::vector<std::string>{c.call});
        } else {
            EXPECT_TRUE(target.calls.empty());
            EXPECT_EQ(argErr, c.argErr);
        }
        // The arguments stay the caller's after the call, whether it succeeded or failed, so their
        // strings are freed here.
        for (auto& v : rgvarg) VariantClear(&v);
    }
}

TEST(NamedArguments, UseTheIdentifiersThatGetIDsOfNamesHandsOut) {
    // The first name is the member, the others are its parameters. Their case differs from the
    // table's and their order from the declaration, so the lookup has to ignore both.
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"combine"), const_cast<LPOLESTR>(u"LAST"),
                        const_cast<LPOLESTR>(u"text")};
    DISPID ids[3] = {};
    ASSERT_EQ(DispGetIDsOfNames(kTable, IID_NULL, names, 3, ids), S_OK);
    EXPECT_EQ(ids[0], kCombine);

    VARIANT rgvarg[3];
    for (auto& v : rgvarg) VariantInit(&v);
    rgvarg[0].vt = VT_I4;  // Last
    rgvarg[0].lVal = 30;
    rgvarg[1].vt = VT_BSTR;  // Text
    rgvarg[1].bstrVal = SysAllocString(u"mid");
    rgvarg[2].vt = VT_I4;  // First, positional
    rgvarg[2].lVal = 10;
    // ids[1] is Last and ids[2] is Text, matching rgvarg[0] and rgvarg[1]; rgvarg[2] has no
    // identifier and fills First.
    DISPID named[] = {ids[1], ids[2]};
    DISPPARAMS params{rgvarg, named, 3, 2};
    Target target;
    EXPECT_EQ(DispInvoke(kTable, &target, ids[0], IID_NULL, DISPATCH_METHOD, &params, nullptr,
                         nullptr, nullptr),
              S_OK);
    EXPECT_EQ(target.calls, std::vector<std::string>{"10,mid,30"});
    // Entry 1 is the one that owns memory; the two numbers have nothing to free.
    VariantClear(&rgvarg[1]);
}

}  // namespace
}  // namespace ovt::platform
