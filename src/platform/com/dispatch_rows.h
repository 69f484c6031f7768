// Building blocks for member tables: the common parameter lists and row makers.
#pragma once

#include <array>
#include <iterator>

#include "platform/com/dispatch_table.h"

namespace ovt::platform::rows {

inline constexpr uint8_t kRetval = ParamOut | ParamRetval;

inline constexpr ParamInfo kNone[1] = {{nullptr, VT_EMPTY, nullptr, 0}};
inline constexpr ParamInfo kGetBstr[] = {{u"pVal", VT_BSTR, nullptr, kRetval}};
inline constexpr ParamInfo kPutBstr[] = {{u"newVal", VT_BSTR, nullptr, ParamIn}};
inline constexpr ParamInfo kGetLong[] = {{u"pVal", VT_I4, nullptr, kRetval}};
inline constexpr ParamInfo kPutLong[] = {{u"newVal", VT_I4, nullptr, ParamIn}};
inline constexpr ParamInfo kGetShort[] = {{u"pVal", VT_I2, nullptr, kRetval}};
inline constexpr ParamInfo kGetBool[] = {{u"pVal", VT_BOOL, nullptr, kRetval}};
inline constexpr ParamInfo kPutBool[] = {{u"newVal", VT_BOOL, nullptr, ParamIn}};
inline constexpr ParamInfo kGetDate[] = {{u"pVal", VT_DATE, nullptr, kRetval}};
inline constexpr ParamInfo kPutDate[] = {{u"newVal", VT_DATE, nullptr, ParamIn}};
inline constexpr ParamInfo kGetVariant[] = {{u"pVal", VT_VARIANT, nullptr, kRetval}};
inline constexpr ParamInfo kPutVariant[] = {{u"newVal", VT_VARIANT, nullptr, ParamIn}};

// The table of a derived interface: the base's rows, then its own, in vtable
// order. Late binding on the derived interface then serves every member.
template <size_t Base, size_t Own>
constexpr std::array<MemberInfo, Base + Own> Concatenate(const MemberInfo (&base)[Base],
                                                         const MemberInfo (&own)[Own]) {
    std::array<MemberInfo, Base + Own> rows{};
    for (size_t i = 0; i < Base; ++i) rows[i] = base[i];
    for (size_t i = 0; i < Own; ++i) rows[Base + i] = own[i];
    return rows;
}
// The same, over a derived interface's whole table: a third interface
// continues the second's.
template <size_t Base, size_t Own>
constexpr std::array<MemberInfo, Base + Own> Concatenate(const std::array<MemberInfo, Base>& base,
                                                         const MemberInfo (&own)[Own]) {
    std::array<MemberInfo, Base + Own> rows{};
    for (size_t i = 0; i < Base; ++i) rows[i] = base[i];
    for (size_t i = 0; i < Own; ++i) rows[Base + i] = own[i];
    return rows;
}

}  // namespace ovt::platform::rows

// A row for a vtable member: OVT_ROW(Interface, member, "Name", id, kind, params, help, ctx).
#define OVT_ROW(Interface, member, name, id, kind, params, help, ctx) \
    ::ovt::platform::MemberInfo {                                     \
        name, id, ::ovt::platform::MemberKind::kind, params,          \
            static_cast<uint8_t>(std::size(params)), help, ctx,       \
            ::ovt::platform::MemberThunk<&Interface::member>          \
    }
// A method without parameters.
#define OVT_METHOD0(Interface, member, name, id, help, ctx)                   \
    ::ovt::platform::MemberInfo {                                             \
        name, id, ::ovt::platform::MemberKind::Method, nullptr, 0, help, ctx, \
            ::ovt::platform::MemberThunk<&Interface::member>                  \
    }
