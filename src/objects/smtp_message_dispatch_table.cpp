// The dispatch table of ISmtpMessage: its members, identifiers, parameters and
// help strings, for IDispatch and the type information.
#include "objects/smtp_message_dispatch_table.h"

#include <iterator>

#include "ovt/smtp_interfaces.h"
#include "ovt/smtp_interfaces2.h"
#include "ovt/smtp_interfaces3.h"
#include "platform/com/dispatch_rows.h"

namespace ovt::objects {

namespace {
using namespace platform::rows;
using I = ISmtpMessage;
// The get and put rows of a property share one name and identifier and differ in PropertyGet or
// PropertyPut, so these twelve rows use identifiers 1 to 6. Automation clients may store an
// identifier instead of looking up the name, so an existing number has to stay with its member.
constexpr platform::MemberInfo kMembers[] = {
    OVT_ROW(I, get_Body, u"Body", 1, PropertyGet, kGetBstr, u"Holds body of message.", 161),
    OVT_ROW(I, put_Body, u"Body", 1, PropertyPut, kPutBstr, u"Holds body of message.", 161),
    OVT_ROW(I, get_Filename, u"Filename", 2, PropertyGet, kGetBstr,
            u"Determines filename where message is stored.", 162),
    OVT_ROW(I, put_Filename, u"Filename", 2, PropertyPut, kPutBstr,
            u"Determines filename where message is stored.", 162),
    OVT_ROW(I, get_Tag, u"Tag", 3, PropertyGet, kGetVariant, u"Tag for miscelaneous use.", 166),
    OVT_ROW(I, put_Tag, u"Tag", 3, PropertyPut, kPutVariant, u"Tag for miscelaneous use.", 166),
    OVT_ROW(I, get_MailFrom, u"MailFrom", 4, PropertyGet, kGetBstr, u"Holds name of sender.", 0),
    OVT_ROW(I, put_MailFrom, u"MailFrom", 4, PropertyPut, kPutBstr, u"Holds name of sender.", 0),
    OVT_ROW(I, get_MailTo, u"MailTo", 5, PropertyGet, kGetBstr, u"Holds name of recipient.", 0),
    OVT_ROW(I, put_MailTo, u"MailTo", 5, PropertyPut, kPutBstr, u"Holds name of recipient.", 0),
    OVT_ROW(I, get_FileAppend, u"FileAppend", 6, PropertyGet, kGetBool,
            u"Determines if Smtp server should append to file, or overwrite it.", 0),
    OVT_ROW(I, put_FileAppend, u"FileAppend", 6, PropertyPut, kPutBool,
            u"Determines if Smtp server should append to file, or overwrite it.", 0),
};

// ISmtpMessage2's own members, after the inherited ones.
using I2 = ISmtpMessage2;
constexpr platform::ParamInfo kGetRecipient[] = {{u"Index", VT_I4, nullptr, platform::ParamIn},
                                                 {u"pVal", VT_BSTR, nullptr, kRetval}};
constexpr platform::MemberInfo kMembers2[] = {
    OVT_ROW(I2, get_RecipientCount, u"RecipientCount", 7, PropertyGet, kGetLong,
            u"Holds number of accepted recipients.", 167),
    OVT_ROW(I2, get_Recipient, u"Recipient", 8, PropertyGet, kGetRecipient,
            u"Holds accepted recipient at given index.", 168),
    OVT_ROW(I2, get_Size, u"Size", 9, PropertyGet, kGetLong,
            u"Holds size of received message data, in bytes.", 169),
    OVT_ROW(I2, get_SmtpUtf8, u"SmtpUtf8", 10, PropertyGet, kGetBool,
            u"Determines if message was sent with SMTPUTF8.", 170),
};
constexpr auto kAllMembers2 = platform::rows::Concatenate(kMembers, kMembers2);
// ISmtpMessage3's own members, after the second interface's.
using I3 = ISmtpMessage3;
constexpr platform::ParamInfo kPutRecipientReply[] = {
    {u"Index", VT_I4, nullptr, platform::ParamIn},
    {u"newVal", VT_BSTR, nullptr, platform::ParamIn}};
constexpr platform::MemberInfo kMembers3[] = {
    OVT_ROW(I3, get_FileHandle, u"FileHandle", 11, PropertyGet, kGetLong,
            u"Holds descriptor the message is written through, or -1.", 171),
    OVT_ROW(I3, put_FileHandle, u"FileHandle", 11, PropertyPut, kPutLong,
            u"Holds descriptor the message is written through, or -1.", 171),
    OVT_ROW(I3, get_DataError, u"DataError", 12, PropertyGet, kGetLong,
            u"Holds code of reply refusing message at end of data, or 0.", 172),
    OVT_ROW(I3, get_Ret, u"Ret", 20, PropertyGet, kGetBstr,
            u"Holds RET parameter of MAIL: FULL, HDRS or empty.", 180),
    OVT_ROW(I3, get_EnvId, u"EnvId", 21, PropertyGet, kGetBstr,
            u"Holds ENVID parameter of MAIL, decoded.", 181),
    OVT_ROW(I3, get_Notify, u"Notify", 22, PropertyGet, kGetRecipient,
            u"Holds NOTIFY parameter of recipient at given index.", 182),
    OVT_ROW(I3, get_Orcpt, u"Orcpt", 23, PropertyGet, kGetRecipient,
            u"Holds ORCPT parameter of recipient at given index, decoded.", 183),
    OVT_ROW(I3, get_RecipientReply, u"RecipientReply", 24, PropertyGet, kGetRecipient,
            u"Holds LMTP reply after data for recipient at given index.", 184),
    OVT_ROW(I3, put_RecipientReply, u"RecipientReply", 24, PropertyPut, kPutRecipientReply,
            u"Holds LMTP reply after data for recipient at given index.", 184),
};
constexpr auto kAllMembers3 = platform::rows::Concatenate(kAllMembers2, kMembers3);
}  // namespace

// Defined const, yet visible to other sources because the header declares it extern; without that
// declaration it would be local here.
const platform::InterfaceInfo kSmtpMessageInterface = {
    u"ISmtpMessage",           &IID_ISmtpMessage, true,
    u"ISmtpMessage Interface", kMembers,          std::size(kMembers)};

// SmtpMessage names this table for its IDispatch, so late-bound callers reach the members of both
// interfaces.
const platform::InterfaceInfo kSmtpMessage2Interface = {
    u"ISmtpMessage2",           &IID_ISmtpMessage2,  true,
    u"ISmtpMessage2 Interface", kAllMembers2.data(), kAllMembers2.size()};

const platform::InterfaceInfo kSmtpMessage3Interface = {
    u"ISmtpMessage3",           &IID_ISmtpMessage3,  true,
    u"ISmtpMessage3 Interface", kAllMembers3.data(), kAllMembers3.size()};

}  // namespace ovt::objects
