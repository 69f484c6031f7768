// The contents of the component's type library, in the published order of
// its type descriptions.
#include <iterator>

#include "events/event_dispatch_table.h"
#include "objects/smtp_message_dispatch_table.h"
#include "objects/smtp_user_dispatch_table.h"
#include "ovt/smtp_interfaces.h"
#include "ovt/smtp_interfaces2.h"
#include "ovt/smtp_interfaces3.h"
#include "server/server_dispatch_table.h"
#include "server/smtp_users_dispatch_table.h"
#include "shell/type_library_types.h"

namespace ovt::shell::typelib {

namespace {

// Holds the whole type library as compile-time tables. Small constexpr builders turn member
// tables, constants and class lists into TypeEntry rows, kTypes puts the rows in order, and
// kLibrary adds the library's attributes. ComponentLibrary() is the one way out, and the code that
// serves type descriptions reads everything through it. Positions matter as much as contents: a
// row's index becomes its type index and part of its references, and a constant's position becomes
// its member identifier.
constexpr EnumMember kUserStates[] = {
    {u"StateNotConnected", StateNotConnected, u"User is not connected."},
    {u"StateConnecting", StateConnecting, u"User is connecting."},
    {u"StateLoggedIn", StateLoggedIn, u"User connected successfully"},
    {u"StateSendingMessage", StateSendingMessage, u"User is sending new message"},
    {u"StateSendingAuth", StateSendingAuth, u"User is sending authentication"},
};

constexpr EnumMember kActions[] = {
    {u"Deny", Deny, u"Deny execution of the action."},
    {u"Allow", Allow, u"Allow to execute action."},
};

// Member identifiers follow the order of these rows, so AuthInvalid gets 0x40000000 and
// AuthCramMD5, the sixth, 0x40000005. Inserting a row in the middle would renumber those after it.
constexpr EnumMember kAuthentications[] = {
    {u"AuthInvalid", AuthInvalid, u"No authentication allowed."},
    {u"AuthNone", AuthNone, u"No authentication required."},
    {u"AuthAny", AuthAny, u"Any authentication is required."},
    {u"AuthLogin", AuthLogin, u"Authentication using LOGIN type."},
    {u"AuthPlain", AuthPlain, u"Authentication using PLAIN type."},
    {u"AuthCramMD5", AuthCramMD5, u"Authentication using CRAM-MD5 type."},
};

constexpr EnumMember kTlsModes[] = {
    {u"TlsNone", TlsNone, u"No TLS is used."},
    {u"TlsStartTls", TlsStartTls, u"TLS is started with STARTTLS command."},
    {u"TlsImplicit", TlsImplicit, u"TLS is used from the first byte of connection."},
};

// The first row is the default interface clients call. The second is marked as a source: the
// server calls it and the client implements it. Each is the default in its own direction.
constexpr ImplementedType kServerClass[] = {
    {&IID_IovtSmtpServer3, IMPLTYPEFLAG_FDEFAULT},
    {&DIID__IovtSmtpServerEvents, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE},
};
// IUnknown needs no row in kTypes, because FindTypeByGuid maps it to a reference of its own.
constexpr ImplementedType kPageClass[] = {{&IID_IUnknown, IMPLTYPEFLAG_FDEFAULT}};
constexpr ImplementedType kUserClass[] = {{&IID_ISmtpUser3, IMPLTYPEFLAG_FDEFAULT}};
constexpr ImplementedType kUsersClass[] = {{&IID_ISmtpUsers, IMPLTYPEFLAG_FDEFAULT}};
constexpr ImplementedType kMessageClass[] = {{&IID_ISmtpMessage3, IMPLTYPEFLAG_FDEFAULT}};

// Name, identifier and help stay null because TypeEntry reads them from the member table. Only the
// table's address is kept, so the table must have static storage.
constexpr TypeEntry Interface(const platform::InterfaceInfo& table, WORD flags) {
    return TypeEntry{TKIND_DISPATCH, &table,  nullptr, nullptr, nullptr, 0,
                     flags,          nullptr, 0,       nullptr, 0};
}
// These flags are what the description reports, while TypeEntry::dual() reads the table's own
// `dual` field. The two must agree, as the field alone decides whether a vtable object is made.
constexpr TypeEntry DualInterface(const platform::InterfaceInfo& table) {
    return Interface(table, TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE);
}
// A dual interface derived from another dual interface of the library.
constexpr TypeEntry DerivedDualInterface(const platform::InterfaceInfo& table,
                                         const platform::InterfaceInfo& base) {
    // The base's row count becomes the first row this interface declares itself. With a base of 10
    // rows and a table of 14, rows 10 to 13 are its own, so the table must start with the base's
    // rows.
    TypeEntry entry = DualInterface(table);
    entry.base = &base;
    return entry;
}
constexpr TypeEntry DispatchInterface(const platform::InterfaceInfo& table) {
    return Interface(table, TYPEFLAG_FDISPATCHABLE);
}

// N is deduced from the array, so the stored count follows the table when constants are added.
template <size_t N>
constexpr TypeEntry Enumeration(const char16_t* name, const EnumMember (&members)[N]) {
    return TypeEntry{TKIND_ENUM, nullptr, name, nullptr, nullptr, 0, 0, members, N, nullptr, 0};
}

// With no member table, the name, identifier and help come from the arguments. Their addresses are
// stored, so they too need static storage.
template <size_t N>
constexpr TypeEntry Class(const char16_t* name, const CLSID& clsid, const char16_t* help,
                          const ImplementedType (&implemented)[N]) {
    return TypeEntry{TKIND_COCLASS,       nullptr, name, &clsid,      help, 0,
                     TYPEFLAG_FCANCREATE, nullptr, 0,    implemented, N};
}

// Append new types at the end. The server's third interface is at index 17, so its references are
// 34 for dispatch and 35 for vtable; a row inserted before it would shift both, along with the
// index clients pass to GetTypeInfo.
constexpr TypeEntry kTypes[] = {
    DispatchInterface(events::kServerEventsInterface),
    DualInterface(objects::kSmtpUserInterface),
    Enumeration(u"SmtpUserStates", kUserStates),
    DualInterface(objects::kSmtpMessageInterface),
    Enumeration(u"SmtpActions", kActions),
    Enumeration(u"SmtpAuthentications", kAuthentications),
    DualInterface(server::kSmtpUsersInterface),
    Class(u"ovtSmtpServer", CLSID_ovtSmtpServer, u"ovtSmtpServer Class", kServerClass),
    DualInterface(server::kServerInterface),
    Class(u"SmtpServerPropPage_General", CLSID_SmtpServerPropPage_General,
          u"SmtpServerPropPage_General Class", kPageClass),
    Class(u"SmtpUser", CLSID_SmtpUser, u"SmtpUser Class", kUserClass),
    Class(u"SmtpUsers", CLSID_SmtpUsers, u"SmtpUsers Class", kUsersClass),
    Class(u"SmtpMessage", CLSID_SmtpMessage, u"SmtpMessage Class", kMessageClass),
    // The second interfaces, after the first library's types.
    DerivedDualInterface(server::kServer2Interface, server::kServerInterface),
    DerivedDualInterface(objects::kSmtpUser2Interface, objects::kSmtpUserInterface),
    DerivedDualInterface(objects::kSmtpMessage2Interface, objects::kSmtpMessageInterface),
    Enumeration(u"SmtpTlsModes", kTlsModes),
    // The third interfaces.
    DerivedDualInterface(server::kServer3Interface, server::kServer2Interface),
    DerivedDualInterface(objects::kSmtpUser3Interface, objects::kSmtpUser2Interface),
    DerivedDualInterface(objects::kSmtpMessage3Interface, objects::kSmtpMessage2Interface),
};

constexpr LibraryEntry kLibrary = {u"OVTSMTPSERVERLib",
                                   &LIBID_OVTSMTPSERVERLib,
                                   1,
                                   0,
                                   0x409,
                                   u"Orvanta! COM SMTP Server ActiveX Control",
                                   u"ovtSmtpSrv.chm",
                                   1,
                                   0,
                                   kTypes,
                                   std::size(kTypes)};

}  // namespace

// The table is a compile-time constant, so this can be called during library load without
// depending on the order of static initialization.
const LibraryEntry& ComponentLibrary() {
    return kLibrary;
}

}  // namespace ovt::shell::typelib
