// The member table of IovtSmtpServer, in vtable order.
#include <iterator>

#include "platform/com/dispatch_rows.h"
#include "server/smtp_server.h"

namespace ovt::server {

namespace {
using namespace platform::rows;
// An enum crosses automation as a 32-bit VT_I4; the type name beside it is what still tells it
// from a plain LONG in the description. kRetval marks the pointer as the value a caller gets back
// from the read.
constexpr platform::ParamInfo kGetAuth[] = {{u"pVal", VT_I4, u"SmtpAuthentications", kRetval}};
// The same enum for the write: the value travels into the call, hence ParamIn in place of kRetval.
constexpr platform::ParamInfo kPutAuth[] = {
    {u"newVal", VT_I4, u"SmtpAuthentications", platform::ParamIn}};
// VT_DISPATCH means the caller gets an object and makes its further calls on that. There is no
// matching put row, so a host can read the collection but not replace it.
constexpr platform::ParamInfo kGetUsers[] = {{u"pVal", VT_DISPATCH, u"ISmtpUsers", kRetval}};

using I = IovtSmtpServer;
// The number after the name is the DISPID and is independent of row order: Users is the last row
// but has id 9, and Start (10) follows Authentication (13). A get and a put of one property share
// an id, as Port does with 4, and are told apart by PropertyGet and PropertyPut. Id 0 is
// DISPID_VALUE, which makes Activated the default member. Moving a row without moving the
// interface's method breaks the match with the vtable. Ids repeated in ServerDispId in
// smtp_server.cpp must change together with these.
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
}  // namespace

// The extern declaration in smtp_server.h gives this const object external linkage; without that
// include it would be local to this source file. The row count is computed from the array, so a
// new row is counted without a second edit.
const platform::InterfaceInfo kServerInterface = {
    u"IovtSmtpServer", &IID_IovtSmtpServer, true, u"IovtSmtpServer Interface",
    kMembers,          std::size(kMembers)};

}  // namespace ovt::server
