// The member table of IovtSmtpServer, in vtable order.
#include "server/server_dispatch_table.h"

#include <iterator>

#include "ovt/smtp_interfaces.h"
#include "ovt/smtp_interfaces2.h"
#include "ovt/smtp_interfaces3.h"
#include "platform/com/dispatch_rows.h"

namespace ovt::server {

namespace {
using namespace platform::rows;
// The getter's out pointer is marked as the return value, so an Automation caller reads the
// property as an expression instead of passing a variable. The enumeration travels as VT_I4, a
// 32-bit integer; its name is given beside it for callers that want the type.
constexpr platform::ParamInfo kGetAuth[] = {{u"pVal", VT_I4, u"SmtpAuthentications", kRetval}};
// A setter takes its value as a plain input, so the flag is ParamIn and not kRetval. Getter and
// setter of a property need the same type and type name here, or a caller would read one type and
// have to write another.
constexpr platform::ParamInfo kPutAuth[] = {
    {u"newVal", VT_I4, u"SmtpAuthentications", platform::ParamIn}};
// VT_DISPATCH because the value is an object, which the caller then uses through its own
// IDispatch. Users has no setter row, so there is no matching parameter table for writing.
constexpr platform::ParamInfo kGetUsers[] = {{u"pVal", VT_DISPATCH, u"ISmtpUsers", kRetval}};
// Enumerations have parameter tables of their own because each names its type. Properties of plain
// type, such as Port or BindIP, share tables like kGetLong and kGetBstr, which come in through the
// using directive above.
constexpr platform::ParamInfo kGetTlsMode[] = {{u"pVal", VT_I4, u"SmtpTlsModes", kRetval}};
// VT_I4 lets a late-bound caller pass any 32-bit number, not just a member of the enumeration. The
// range is checked in put_TlsMode, which answers E_INVALIDARG for anything but its three modes, so
// this table needs no limits.
constexpr platform::ParamInfo kPutTlsMode[] = {
    {u"newVal", VT_I4, u"SmtpTlsModes", platform::ParamIn}};

using I = IovtSmtpServer;
// Rows follow the vtable and not the dispatch ids: Version with id 8 stands before BindIP with id
// 1. A getter and a setter share one id and differ in PropertyGet and PropertyPut, as Automation
// expects, so a change to one row of a pair usually needs the same change in the other. Id 0 is
// DISPID_VALUE, which makes Activated the default member, and DISPID_ABOUTBOX is the standard id
// for an about box. Activated and Users are read-only and have a getter row alone. Ids are part of
// the interface: clients may have them compiled in, so they must not be renumbered.
constexpr platform::MemberInfo kMembers[] = {
    OVT_ROW(I, get_Activated, u"Activated", 0, PropertyGet, kGetBool,
            u"Determines if Smtp server is activated or not.", 101),
    OVT_ROW(I, get_Version, u"Version", 8, PropertyGet, kGetBstr, u"Holds version information.",
            102),
    OVT_ROW(I, put_Version, u"Version", 8, PropertyPut, kPutBstr, u"Holds version information.",
            102),
    OVT_ROW(I, get_BindIP, u"BindIP", 1, PropertyGet, kGetBstr,
            u"Determines local interface address that is listening.", 103),
    OVT_ROW(I, put_BindIP, u"BindIP", 1, PropertyPut, kPutBstr,
            u"Determines local interface address that is listening.", 103),
    OVT_ROW(I, get_MyIP, u"MyIP", 7, PropertyGet, kGetBstr, u"Holds IP address of local computer.",
            104),
    OVT_ROW(I, put_MyIP, u"MyIP", 7, PropertyPut, kPutBstr, u"Holds IP address of local computer.",
            104),
    OVT_ROW(I, get_MyHostname, u"MyHostname", 6, PropertyGet, kGetBstr,
            u"Holds hostname of local computer.", 105),
    OVT_ROW(I, put_MyHostname, u"MyHostname", 6, PropertyPut, kPutBstr,
            u"Holds hostname of local computer.", 105),
    OVT_ROW(I, get_Port, u"Port", 4, PropertyGet, kGetLong,
            u"Determines port number used for listening.", 106),
    OVT_ROW(I, put_Port, u"Port", 4, PropertyPut, kPutLong,
            u"Determines port number used for listening.", 106),
    OVT_ROW(I, get_GreetingMessage, u"GreetingMessage", 3, PropertyGet, kGetBstr,
            u"Holds greeting message sent to user upon connection.", 107),
    OVT_ROW(I, put_GreetingMessage, u"GreetingMessage", 3, PropertyPut, kPutBstr,
            u"Holds greeting message sent to user upon connection.", 107),
    OVT_ROW(I, get_GoodbyeMessage, u"GoodbyeMessage", 2, PropertyGet, kGetBstr,
            u"Holds goodbye message sent to user when disconnecting.", 108),
    OVT_ROW(I, put_GoodbyeMessage, u"GoodbyeMessage", 2, PropertyPut, kPutBstr,
            u"Holds goodbye message sent to user when disconnecting.", 108),
    OVT_ROW(I, get_Timeout, u"Timeout", 5, PropertyGet, kGetLong, u"Timeout value, in seconds.",
            109),
    OVT_ROW(I, put_Timeout, u"Timeout", 5, PropertyPut, kPutLong, u"Timeout value, in seconds.",
            109),
    OVT_ROW(I, get_AddFromLine, u"AddFromLine", 12, PropertyGet, kGetBool,
            u"Determines if Smtp server will add From line at the beginning of each received "
            u"message.",
            114),
    OVT_ROW(I, put_AddFromLine, u"AddFromLine", 12, PropertyPut, kPutBool,
            u"Determines if Smtp server will add From line at the beginning of each received "
            u"message.",
            114),
    OVT_ROW(I, get_Authentication, u"Authentication", 13, PropertyGet, kGetAuth,
            u"Determines if Smtp server requires authentication.", 115),
    OVT_ROW(I, put_Authentication, u"Authentication", 13, PropertyPut, kPutAuth,
            u"Determines if Smtp server requires authentication.", 115),
    OVT_METHOD0(I, Start, u"Start", 10, u"Starts Smtp server.", 110),
    OVT_METHOD0(I, Stop, u"Stop", 11, u"Stops Smtp server.", 111),
    OVT_METHOD0(I, About, u"About", DISPID_ABOUTBOX, u"Displays about box.", 112),
    OVT_ROW(I, get_Users, u"Users", 9, PropertyGet, kGetUsers,
            u"Holds reference to collection of currently connected users.", 113),
};
// IovtSmtpServer2's own members, after the inherited ones.
using I2 = IovtSmtpServer2;
// Eighteen properties, each a getter row followed by its setter row, make 36 rows. Their ids run
// from 14 to 31, going on from 13, the highest ordinary id of the first table. They must not
// repeat one used there, because both tables are joined into one and an id has to name a single
// member. ProxyProtocol is described as a plain long, so a caller cannot learn from its type that
// only 0 and 1 are accepted; put_ProxyProtocol refuses the rest. Likewise the limits take a signed
// long, and StoreLimit refuses the negative ones.
constexpr platform::MemberInfo kMembers2[] = {
    OVT_ROW(I2, get_TlsMode, u"TlsMode", 14, PropertyGet, kGetTlsMode,
            u"Determines if Smtp server offers STARTTLS or expects TLS from the first byte.", 201),
    OVT_ROW(I2, put_TlsMode, u"TlsMode", 14, PropertyPut, kPutTlsMode,
            u"Determines if Smtp server offers STARTTLS or expects TLS from the first byte.", 201),
    OVT_ROW(I2, get_TlsCertificateFile, u"TlsCertificateFile", 15, PropertyGet, kGetBstr,
            u"Holds name of PEM file with server certificate and its chain.", 202),
    OVT_ROW(I2, put_TlsCertificateFile, u"TlsCertificateFile", 15, PropertyPut, kPutBstr,
            u"Holds name of PEM file with server certificate and its chain.", 202),
    OVT_ROW(I2, get_TlsKeyFile, u"TlsKeyFile", 16, PropertyGet, kGetBstr,
            u"Holds name of PEM file with private key of server certificate.", 203),
    OVT_ROW(I2, put_TlsKeyFile, u"TlsKeyFile", 16, PropertyPut, kPutBstr,
            u"Holds name of PEM file with private key of server certificate.", 203),
    OVT_ROW(I2, get_TlsRequired, u"TlsRequired", 17, PropertyGet, kGetBool,
            u"Determines if Smtp server requires TLS before accepting mail.", 204),
    OVT_ROW(I2, put_TlsRequired, u"TlsRequired", 17, PropertyPut, kPutBool,
            u"Determines if Smtp server requires TLS before accepting mail.", 204),
    OVT_ROW(I2, get_AllowInsecureAuth, u"AllowInsecureAuth", 18, PropertyGet, kGetBool,
            u"Determines if Smtp server accepts authentication without TLS.", 205),
    OVT_ROW(I2, put_AllowInsecureAuth, u"AllowInsecureAuth", 18, PropertyPut, kPutBool,
            u"Determines if Smtp server accepts authentication without TLS.", 205),
    OVT_ROW(I2, get_MaxMessageSize, u"MaxMessageSize", 19, PropertyGet, kGetLong,
            u"Maximum message size, in bytes; 0 for no limit.", 206),
    OVT_ROW(I2, put_MaxMessageSize, u"MaxMessageSize", 19, PropertyPut, kPutLong,
            u"Maximum message size, in bytes; 0 for no limit.", 206),
    OVT_ROW(I2, get_MaxRecipients, u"MaxRecipients", 20, PropertyGet, kGetLong,
            u"Maximum number of recipients of one message; 0 for no limit.", 207),
    OVT_ROW(I2, put_MaxRecipients, u"MaxRecipients", 20, PropertyPut, kPutLong,
            u"Maximum number of recipients of one message; 0 for no limit.", 207),
    OVT_ROW(I2, get_MaxConnections, u"MaxConnections", 21, PropertyGet, kGetLong,
            u"Maximum number of connected users; 0 for no limit.", 208),
    OVT_ROW(I2, put_MaxConnections, u"MaxConnections", 21, PropertyPut, kPutLong,
            u"Maximum number of connected users; 0 for no limit.", 208),
    OVT_ROW(I2, get_MaxConnectionsPerAddress, u"MaxConnectionsPerAddress", 22, PropertyGet,
            kGetLong, u"Maximum number of connected users from one address; 0 for no limit.", 209),
    OVT_ROW(I2, put_MaxConnectionsPerAddress, u"MaxConnectionsPerAddress", 22, PropertyPut,
            kPutLong, u"Maximum number of connected users from one address; 0 for no limit.", 209),
    OVT_ROW(I2, get_MaxAuthFailures, u"MaxAuthFailures", 23, PropertyGet, kGetLong,
            u"Maximum number of failed authentications in one session; 0 for no limit.", 210),
    OVT_ROW(I2, put_MaxAuthFailures, u"MaxAuthFailures", 23, PropertyPut, kPutLong,
            u"Maximum number of failed authentications in one session; 0 for no limit.", 210),
    OVT_ROW(I2, get_AuthFailureDelay, u"AuthFailureDelay", 24, PropertyGet, kGetLong,
            u"Delay of reply to failed authentication, in milliseconds.", 211),
    OVT_ROW(I2, put_AuthFailureDelay, u"AuthFailureDelay", 24, PropertyPut, kPutLong,
            u"Delay of reply to failed authentication, in milliseconds.", 211),
    OVT_ROW(I2, get_MaxErrors, u"MaxErrors", 25, PropertyGet, kGetLong,
            u"Maximum number of error replies in one session; 0 for no limit.", 212),
    OVT_ROW(I2, put_MaxErrors, u"MaxErrors", 25, PropertyPut, kPutLong,
            u"Maximum number of error replies in one session; 0 for no limit.", 212),
    OVT_ROW(I2, get_MaxSessionTime, u"MaxSessionTime", 26, PropertyGet, kGetLong,
            u"Maximum session time, in seconds; 0 for no limit.", 213),
    OVT_ROW(I2, put_MaxSessionTime, u"MaxSessionTime", 26, PropertyPut, kPutLong,
            u"Maximum session time, in seconds; 0 for no limit.", 213),
    OVT_ROW(I2, get_SmtpUtf8, u"SmtpUtf8", 27, PropertyGet, kGetBool,
            u"Determines if Smtp server offers SMTPUTF8 extension.", 214),
    OVT_ROW(I2, put_SmtpUtf8, u"SmtpUtf8", 27, PropertyPut, kPutBool,
            u"Determines if Smtp server offers SMTPUTF8 extension.", 214),
    OVT_ROW(I2, get_AuthOptional, u"AuthOptional", 28, PropertyGet, kGetBool,
            u"Determines if Smtp server offers authentication without requiring it.", 215),
    OVT_ROW(I2, put_AuthOptional, u"AuthOptional", 28, PropertyPut, kPutBool,
            u"Determines if Smtp server offers authentication without requiring it.", 215),
    OVT_ROW(I2, get_ReusePort, u"ReusePort", 29, PropertyGet, kGetBool,
            u"Determines if several servers may listen on the same port.", 216),
    OVT_ROW(I2, put_ReusePort, u"ReusePort", 29, PropertyPut, kPutBool,
            u"Determines if several servers may listen on the same port.", 216),
    OVT_ROW(I2, get_ProxyProtocol, u"ProxyProtocol", 30, PropertyGet, kGetLong,
            u"Determines if Smtp server requires PROXY protocol header from load balancer.", 217),
    OVT_ROW(I2, put_ProxyProtocol, u"ProxyProtocol", 30, PropertyPut, kPutLong,
            u"Determines if Smtp server requires PROXY protocol header from load balancer.", 217),
    OVT_ROW(I2, get_ProxyTrustedNetworks, u"ProxyTrustedNetworks", 31, PropertyGet, kGetBstr,
            u"Holds addresses allowed to send PROXY protocol header.", 218),
    OVT_ROW(I2, put_ProxyTrustedNetworks, u"ProxyTrustedNetworks", 31, PropertyPut, kPutBstr,
            u"Holds addresses allowed to send PROXY protocol header.", 218),
};
// The second interface inherits the first, so its table must start with the first one's rows to
// stay in vtable order. The 25 rows of kMembers and the 36 of kMembers2 give 61, with the TlsMode
// getter at index 25. Swapping the arguments would put every row in the wrong place. A row added
// to kMembers shows up here, and in the third table, at the next build.
constexpr auto kAllMembers2 = platform::rows::Concatenate(kMembers, kMembers2);

// IovtSmtpServer3's own members, after the second interface's.
using I3 = IovtSmtpServer3;
// Twelve properties and two methods make 26 rows. The ids are not continuous: they run from 32 to
// 39 and then from 50 to 55. They are not in order either: PendingTimeout, id 39, stands after
// EnhancedStatusCodes, id 50, because the vtable decides the place of a row. Sorting the rows by
// id would therefore break the table. StopAccepting and ReloadTls take no arguments and so use
// OVT_METHOD0, and they keep their place between the ExactMessageBytes and EnhancedStatusCodes
// pairs. A new row needs an id that none of the three tables uses.
constexpr platform::MemberInfo kMembers3[] = {
    OVT_ROW(I3, get_TlsGroups, u"TlsGroups", 32, PropertyGet, kGetBstr,
            u"Holds key exchange groups offered by TLS listener, in order of preference.", 301),
    OVT_ROW(I3, put_TlsGroups, u"TlsGroups", 32, PropertyPut, kPutBstr,
            u"Holds key exchange groups offered by TLS listener, in order of preference.", 301),
    OVT_ROW(I3, get_TlsCiphers, u"TlsCiphers", 33, PropertyGet, kGetBstr,
            u"Holds OpenSSL cipher list used up to TLS 1.2.", 302),
    OVT_ROW(I3, put_TlsCiphers, u"TlsCiphers", 33, PropertyPut, kPutBstr,
            u"Holds OpenSSL cipher list used up to TLS 1.2.", 302),
    OVT_ROW(I3, get_TlsCipherSuites, u"TlsCipherSuites", 34, PropertyGet, kGetBstr,
            u"Holds TLS 1.3 cipher suites.", 303),
    OVT_ROW(I3, put_TlsCipherSuites, u"TlsCipherSuites", 34, PropertyPut, kPutBstr,
            u"Holds TLS 1.3 cipher suites.", 303),
    OVT_ROW(I3, get_TlsMinVersion, u"TlsMinVersion", 35, PropertyGet, kGetBstr,
            u"Holds lowest TLS protocol version accepted.", 304),
    OVT_ROW(I3, put_TlsMinVersion, u"TlsMinVersion", 35, PropertyPut, kPutBstr,
            u"Holds lowest TLS protocol version accepted.", 304),
    OVT_ROW(I3, get_ExactMessageBytes, u"ExactMessageBytes", 36, PropertyGet, kGetBool,
            u"Determines if message file holds exactly message data.", 305),
    OVT_ROW(I3, put_ExactMessageBytes, u"ExactMessageBytes", 36, PropertyPut, kPutBool,
            u"Determines if message file holds exactly message data.", 305),
    OVT_METHOD0(I3, StopAccepting, u"StopAccepting", 37,
                u"Stops accepting clients while connected users go on.", 306),
    OVT_METHOD0(I3, ReloadTls, u"ReloadTls", 38,
                u"Reads TLS certificate and key files again for new connections.", 307),
    OVT_ROW(I3, get_EnhancedStatusCodes, u"EnhancedStatusCodes", 50, PropertyGet, kGetBool,
            u"Determines if Smtp server offers enhanced status codes in its replies.", 320),
    OVT_ROW(I3, put_EnhancedStatusCodes, u"EnhancedStatusCodes", 50, PropertyPut, kPutBool,
            u"Determines if Smtp server offers enhanced status codes in its replies.", 320),
    OVT_ROW(I3, get_PendingTimeout, u"PendingTimeout", 39, PropertyGet, kGetLong,
            u"Holds how long a deferred verdict is waited for, in milliseconds.", 308),
    OVT_ROW(I3, put_PendingTimeout, u"PendingTimeout", 39, PropertyPut, kPutLong,
            u"Holds how long a deferred verdict is waited for, in milliseconds.", 308),
    OVT_ROW(I3, get_StrictParameters, u"StrictParameters", 51, PropertyGet, kGetBool,
            u"Determines if MAIL and RCPT arguments are read strictly as RFC 5321 gives them.",
            321),
    OVT_ROW(I3, put_StrictParameters, u"StrictParameters", 51, PropertyPut, kPutBool,
            u"Determines if MAIL and RCPT arguments are read strictly as RFC 5321 gives them.",
            321),
    OVT_ROW(I3, get_Dsn, u"Dsn", 52, PropertyGet, kGetBool,
            u"Determines if Smtp server offers delivery status notification parameters.", 322),
    OVT_ROW(I3, put_Dsn, u"Dsn", 52, PropertyPut, kPutBool,
            u"Determines if Smtp server offers delivery status notification parameters.", 322),
    OVT_ROW(I3, get_Lmtp, u"Lmtp", 53, PropertyGet, kGetBool,
            u"Determines if listener speaks LMTP instead of SMTP.", 323),
    OVT_ROW(I3, put_Lmtp, u"Lmtp", 53, PropertyPut, kPutBool,
            u"Determines if listener speaks LMTP instead of SMTP.", 323),
    OVT_ROW(I3, get_Chunking, u"Chunking", 54, PropertyGet, kGetBool,
            u"Determines if Smtp server takes messages in BDAT chunks.", 324),
    OVT_ROW(I3, put_Chunking, u"Chunking", 54, PropertyPut, kPutBool,
            u"Determines if Smtp server takes messages in BDAT chunks.", 324),
    OVT_ROW(I3, get_BinaryMime, u"BinaryMime", 55, PropertyGet, kGetBool,
            u"Determines if Smtp server offers BINARYMIME with CHUNKING.", 325),
    OVT_ROW(I3, put_BinaryMime, u"BinaryMime", 55, PropertyPut, kPutBool,
            u"Determines if Smtp server offers BINARYMIME with CHUNKING.", 325),
};
// Starts from kAllMembers2 and not from kMembers2, so that the first interface's rows are included
// as well. That gives 61 + 26 = 87 rows, with the TlsGroups getter at index 61. Passing kMembers2
// here would still compile, but the 25 rows of the first interface would be gone and the rest
// would move up by as many places.
constexpr auto kAllMembers3 = platform::rows::Concatenate(kAllMembers2, kMembers3);
}  // namespace

// Describes the first interface alone, so a client that knows only IovtSmtpServer sees none of the
// later members. The rows are handed over as a pointer and a count. std::size works because
// kMembers is a true array; it would not compile for a pointer. The description refers to the rows
// without copying them, which is sound because the table has static storage and lives as long as
// the program.
const platform::InterfaceInfo kServerInterface = {
    u"IovtSmtpServer", &IID_IovtSmtpServer, true, u"IovtSmtpServer Interface",
    kMembers,          std::size(kMembers)};

// The id, the name and the rows must belong to the same interface: pairing this id with kMembers
// would hide the 36 members from TlsMode on. The joined table is an object and not a built-in
// array, hence data() and size() where the first description uses the array itself.
const platform::InterfaceInfo kServer2Interface = {
    u"IovtSmtpServer2",           &IID_IovtSmtpServer2, true,
    u"IovtSmtpServer2 Interface", kAllMembers2.data(),  kAllMembers2.size()};

// Covers all three interfaces through the 87 joined rows, so a client holding only this one
// reaches Start and TlsMode as well as ReloadTls. Count and pointer both come from kAllMembers3,
// so a row added to any of the three tables needs no change here. A further interface would follow
// the same pattern: its own rows, a table joined onto this one, and a description with its own id.
const platform::InterfaceInfo kServer3Interface = {
    u"IovtSmtpServer3",           &IID_IovtSmtpServer3, true,
    u"IovtSmtpServer3 Interface", kAllMembers3.data(),  kAllMembers3.size()};

}  // namespace ovt::server
