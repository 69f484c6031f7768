// The dispatch table of ISmtpUser: its members, identifiers, parameters and
// help strings, for IDispatch and the type information.
#include "objects/smtp_user_dispatch_table.h"

#include <iterator>

#include "ovt/smtp_interfaces.h"
#include "ovt/smtp_interfaces2.h"
#include "ovt/smtp_interfaces3.h"
#include "platform/com/dispatch_rows.h"

namespace ovt::objects {

namespace {
using namespace platform::rows;
using I = ISmtpUser;
// The state travels as a plain VT_I4; the name SmtpUserStates beside it ties the number to its
// enumeration.
constexpr platform::ParamInfo kGetState[] = {{u"pVal", VT_I4, u"SmtpUserStates", kRetval}};
constexpr platform::ParamInfo kGetMessage[] = {{u"pVal", VT_DISPATCH, u"ISmtpMessage", kRetval}};
constexpr platform::ParamInfo kSendParams[] = {{u"Text", VT_BSTR, nullptr, platform::ParamIn}};
// The result is declared as a trailing return value, so a caller through IDispatch passes the
// password alone and receives the text as the call's result.
constexpr platform::ParamInfo kCramParams[] = {{u"Password", VT_BSTR, nullptr, platform::ParamIn},
                                               {u"out", VT_BSTR, nullptr, kRetval}};

// A property that can be read and written has two rows under one identifier, told apart by
// PropertyGet and PropertyPut: identifier 1 is both get_Hostname and put_Hostname. State, Index
// and Message have a read row alone, so the table offers no write for them. Identifiers run from 1
// to 13, and renumbering one would break hosts that have bound to the old number. The last number
// of a row is its help context, 140 plus the identifier except where noted below.
constexpr platform::MemberInfo kMembers[] = {
    OVT_ROW(I, get_Hostname, u"Hostname", 1, PropertyGet, kGetBstr,
            u"Holds hostname of connected user.", 141),
    OVT_ROW(I, put_Hostname, u"Hostname", 1, PropertyPut, kPutBstr,
            u"Holds hostname of connected user.", 141),
    OVT_ROW(I, get_Username, u"Username", 2, PropertyGet, kGetBstr,
            u"Holds username used for authentication.", 142),
    OVT_ROW(I, put_Username, u"Username", 2, PropertyPut, kPutBstr,
            u"Holds username used for authentication.", 142),
    OVT_ROW(I, get_Password, u"Password", 3, PropertyGet, kGetBstr,
            u"Holds password used for authentication.", 143),
    OVT_ROW(I, put_Password, u"Password", 3, PropertyPut, kPutBstr,
            u"Holds password used for authentication.", 143),
    OVT_ROW(I, get_BytesUpload, u"BytesUpload", 4, PropertyGet, kGetLong,
            u"Holds total number of bytes user uploaded in this session.", 144),
    // Help context 14, not 144: the write of BytesUpload has always carried
    // it, and hosts and the type library see it; it is kept on purpose.
    OVT_ROW(I, put_BytesUpload, u"BytesUpload", 4, PropertyPut, kPutLong,
            u"Holds total number of bytes user uploaded in this session.", 14),
    OVT_ROW(I, get_BytesDownload, u"BytesDownload", 5, PropertyGet, kGetLong,
            u"Holds total number of bytes user downloaded in this session.", 145),
    OVT_ROW(I, put_BytesDownload, u"BytesDownload", 5, PropertyPut, kPutLong,
            u"Holds total number of bytes user downloaded in this session.", 145),
    OVT_ROW(I, get_TimeConnected, u"TimeConnected", 6, PropertyGet, kGetDate,
            u"Holds time when user connected to Smtp server.", 146),
    OVT_ROW(I, put_TimeConnected, u"TimeConnected", 6, PropertyPut, kPutDate,
            u"Holds time when user connected to Smtp server.", 146),
    OVT_ROW(I, get_Tag, u"Tag", 7, PropertyGet, kGetVariant, u"Tag for miscelaneous use.", 147),
    OVT_ROW(I, put_Tag, u"Tag", 7, PropertyPut, kPutVariant, u"Tag for miscelaneous use.", 147),
    OVT_ROW(I, get_State, u"State", 8, PropertyGet, kGetState, u"Holds user's state.", 148),
    OVT_ROW(I, get_Index, u"Index", 9, PropertyGet, kGetShort,
            u"Holds index of message in collection.", 149),
    OVT_ROW(I, get_Message, u"Message", 10, PropertyGet, kGetMessage,
            u"References current message user is sending.", 150),
    OVT_METHOD0(I, Disconnect, u"Disconnect", 11, u"Disconnects the user from Smtp server.", 151),
    OVT_ROW(I, Send, u"Send", 12, Method, kSendParams, u"Sends string data to connected user.",
            152),
    OVT_ROW(I, CalcCramMD5, u"CalcCramMD5", 13, Method, kCramParams,
            u"Calculates CRAM-MD5 value for given password.", 153),
};

// ISmtpUser2's own members, after the inherited ones.
using I2 = ISmtpUser2;
constexpr platform::MemberInfo kMembers2[] = {
    OVT_ROW(I2, get_Secure, u"Secure", 14, PropertyGet, kGetBool,
            u"Determines if connection of user is secured with TLS.", 154),
    OVT_ROW(I2, get_TlsProtocol, u"TlsProtocol", 15, PropertyGet, kGetBstr,
            u"Holds TLS protocol version of connection.", 155),
    OVT_ROW(I2, get_TlsCipher, u"TlsCipher", 16, PropertyGet, kGetBstr,
            u"Holds TLS cipher of connection.", 156),
    OVT_ROW(I2, put_Reply, u"Reply", 17, PropertyPut, kPutBstr,
            u"Sets reply sent to user for current command.", 157),
    OVT_ROW(I2, get_RemotePort, u"RemotePort", 18, PropertyGet, kGetLong,
            u"Holds port number of connected user.", 158),
    OVT_ROW(I2, get_SessionId, u"SessionId", 19, PropertyGet, kGetBstr,
            u"Holds unique identifier of session, for logs.", 159),
};
constexpr auto kAllMembers2 = platform::rows::Concatenate(kMembers, kMembers2);
// ISmtpUser3's own members, after the second interface's.
using I3 = ISmtpUser3;
constexpr platform::ParamInfo kCompleteParams[] = {
    {u"Verdict", VT_I4, u"SmtpActions", platform::ParamIn},
    {u"Reply", VT_BSTR, nullptr, platform::ParamIn}};
constexpr platform::MemberInfo kMembers3[] = {
    OVT_ROW(I3, get_ProxyLocal, u"ProxyLocal", 20, PropertyGet, kGetBool,
            u"Determines if user came with balancer's LOCAL header (health check).", 160),
    OVT_METHOD0(I3, Defer, u"Defer", 21,
                u"Defers verdict of current event until Complete is called.", 161),
    OVT_ROW(I3, Complete, u"Complete", 22, Method, kCompleteParams,
            u"Gives verdict of deferred event, from any thread.", 162),
};
constexpr auto kAllMembers3 = platform::rows::Concatenate(kAllMembers2, kMembers3);
}  // namespace

// Points at kMembers rather than copying it; std::size keeps the count in step when a row is
// added.
const platform::InterfaceInfo kSmtpUserInterface = {
    u"ISmtpUser", &IID_ISmtpUser, true, u"ISmtpUser Interface", kMembers, std::size(kMembers)};

// Uses the joined table, so a caller holding ISmtpUser2 can reach Hostname by name as well as
// Secure.
const platform::InterfaceInfo kSmtpUser2Interface = {
    u"ISmtpUser2",           &IID_ISmtpUser2,     true,
    u"ISmtpUser2 Interface", kAllMembers2.data(), kAllMembers2.size()};

const platform::InterfaceInfo kSmtpUser3Interface = {
    u"ISmtpUser3",           &IID_ISmtpUser3,     true,
    u"ISmtpUser3 Interface", kAllMembers3.data(), kAllMembers3.size()};

}  // namespace ovt::objects
