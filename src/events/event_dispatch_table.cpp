/*
 * Describes the outgoing event interface as constant tables: shared parameter descriptions form
 * one parameter list per event signature, the member table ties each list to a name and dispatch
 * identifier, and the exported interface record points at the member table. Events with the same
 * signature share a list, so changing one list changes each event that uses it. The order within a
 * list is the declared argument order, which the code raising an event has to follow.
 */
#include "events/event_dispatch_table.h"

#include <iterator>

#include "ovt/smtp_interfaces.h"

namespace ovt::events {

namespace {

using platform::MemberInfo;
using platform::MemberKind;
using platform::ParamIn;
using platform::ParamInfo;
using platform::ParamOut;

constexpr uint8_t kInOut = ParamIn | ParamOut;
constexpr ParamInfo kUser = {u"User", VT_DISPATCH, u"ISmtpUser", ParamIn};
// By reference and in both directions: the sink sees the preset action and can overwrite it, and
// the raiser reads the answer afterwards.
constexpr ParamInfo kActionRef = {u"Action", VT_BYREF | VT_I4, u"SmtpActions", kInOut};

constexpr ParamInfo kUserAction[] = {kUser, kActionRef};
constexpr ParamInfo kUserOnly[] = {kUser};
constexpr ParamInfo kCommand[] = {kUser, {u"Command", VT_BYREF | VT_BSTR, nullptr, ParamIn}};
// The new state comes before the old one. Both are plain VT_I4 values, so swapping them would go
// unnoticed by type checks.
constexpr ParamInfo kStateChange[] = {kUser,
                                      {u"NewState", VT_I4, u"SmtpUserStates", ParamIn},
                                      {u"OldState", VT_I4, u"SmtpUserStates", ParamIn}};
// The address is passed by value here; the sink answers through the variant.
constexpr ParamInfo kAddressResponse[] = {kUser,
                                          {u"Address", VT_BSTR, nullptr, ParamIn},
                                          {u"Response", VT_BYREF | VT_VARIANT, nullptr, kInOut}};
// Unlike the list above, the address is by reference in both directions, so a sink can replace it
// as well as set the action.
constexpr ParamInfo kAddressAction[] = {
    kUser, {u"Address", VT_BYREF | VT_BSTR, nullptr, kInOut}, kActionRef};
constexpr ParamInfo kAuthenticate[] = {kUser,
                                       {u"Username", VT_BSTR, nullptr, ParamIn},
                                       {u"Password", VT_BSTR, nullptr, ParamIn},
                                       {u"AuthMethod", VT_I4, u"SmtpAuthentications", ParamIn},
                                       kActionRef};

// `params` must be the array itself, not a pointer to it, because std::size takes the count from
// its type. `hr` says whether the event is declared with a result.
#define OVT_EVENT(name, id, params, help, ctx, hr)                                      \
    MemberInfo {                                                                        \
        name, id, MemberKind::Method, params, std::size(params), help, ctx, nullptr, hr \
    }

// Authenticate alone passes false as its last argument; a raise of it has to ask for no result to
// agree with this table.
constexpr MemberInfo kMembers[] = {
    OVT_EVENT(u"Connecting", DISPID_Connecting, kUserAction,
              u"Fires when new user is connecting to server.", 121, true),
    OVT_EVENT(u"Command", DISPID_Command, kCommand, u"Fires when user issues new command.", 122,
              true),
    OVT_EVENT(u"Connected", DISPID_Connected, kUserAction,
              u"Fires when user successfully connects to Smtp server.", 123, true),
    OVT_EVENT(u"Disconnected", DISPID_Disconnected, kUserOnly,
              u"Fires when user disconnects from server.", 124, true),
    OVT_EVENT(u"StateChange", DISPID_StateChange, kStateChange, u"Fires when user's state changes",
              128, true),
    OVT_EVENT(u"VerifyAddress", DISPID_VerifyAddress, kAddressResponse,
              u"Fires when user wants to verify an address", 125, true),
    OVT_EVENT(u"ExpandAddress", DISPID_ExpandAddress, kAddressResponse,
              u"Fires when user wants to expand an address or an alias", 126, true),
    OVT_EVENT(u"MailFrom", DISPID_MailFrom, kAddressAction,
              u"Fires when user specifies sender of the message", 127, true),
    OVT_EVENT(u"MailTo", DISPID_MailTo, kAddressAction,
              u"Fires when user specifies receiver of the message", 128, true),
    OVT_EVENT(u"MailReceived", DISPID_MailReceived, kUserAction,
              u"Fires when user finished sending mail body.", 129, true),
    OVT_EVENT(u"MailStart", DISPID_MailStart, kUserOnly,
              u"Fires when user starts sending mail body.", 129, true),
    OVT_EVENT(u"MailReset", DISPID_MailReset, kUserOnly,
              u"Fires when user sends RSET command to reset any issued commands.", 130, true),
    OVT_EVENT(u"Authenticate", DISPID_Authenticate, kAuthenticate,
              u"Fires when user wants to authenticate with the server.", 133, false),
};

}  // namespace

// A const object at namespace scope would be local to this source, but the extern declaration in
// the included header gives it external linkage. It stores pointers to the tables above, which
// therefore need static storage.
const platform::InterfaceInfo kServerEventsInterface = {u"_IovtSmtpServerEvents",
                                                        &DIID__IovtSmtpServerEvents,
                                                        false,
                                                        u"_IovtSmtpServerEvents Interface",
                                                        kMembers,
                                                        std::size(kMembers)};

}  // namespace ovt::events
