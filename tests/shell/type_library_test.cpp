// The type library read back through ITypeLib and ITypeInfo: its attributes,
// its types in their order, every member with its identifier and help, the
// enumerations, the classes, and agreement with late binding on the objects.
#include "shell/type_library.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "shell/registered_classes.h"
#include "shell/registration.h"
#include "shell/run_program.h"
#include "support/smtp_test_support.h"

namespace ovt::testing {
namespace {

// Owns one ITypeInfo reference and the descriptions read from it.
struct Info {
    // Stays empty when a lookup gives nothing. The methods call through it, so TypeText tests the
    // result of Ref before asking for its name.
    ComPtr<ITypeInfo> p;

    // Returns a copy so that callers have nothing to release. If GetTypeAttr gives nothing the
    // copy is zeroed, and the caller's comparisons fail instead of the process crashing. EXPECT is
    // used here and in the other helpers because ASSERT works only in functions that return void.
    TYPEATTR Attr() const {
        TYPEATTR* a = nullptr;
        EXPECT_EQ(p->GetTypeAttr(&a), S_OK);
        TYPEATTR copy = a != nullptr ? *a : TYPEATTR{};
        if (a != nullptr) p->ReleaseTypeAttr(a);
        return copy;
    }
    // With the default MEMBERID_NIL this is the name of the type itself; with an identifier it is
    // the name of the first member that has it.
    std::string Name(MEMBERID id = MEMBERID_NIL) const {
        Bstr name;
        EXPECT_EQ(p->GetDocumentation(id, name.put(), nullptr, nullptr, nullptr), S_OK);
        return name.utf8();
    }
    // A reference handle has meaning only for the type description that gave it, so call this on
    // the same Info the handle was read from.
    Info Ref(HREFTYPE ref) const {
        Info other;
        EXPECT_EQ(p->GetRefTypeInfo(ref, other.p.put()), S_OK);
        return other;
    }
    // The type a TYPEDESC names: "BSTR", "ptr ISmtpUser", "SmtpAuthentications" ...
    std::string TypeText(const TYPEDESC& t) const {
        // Pointers recurse into the type they point to: VT_PTR over a VT_USERDEFINED that refers
        // to ISmtpUser becomes "ptr " plus "ISmtpUser".
        switch (t.vt) {
            case VT_PTR:
                return "ptr " + TypeText(*t.lptdesc);
            case VT_USERDEFINED: {
                // User-defined types carry just a handle, so the name is fetched through the
                // referenced description; an unresolved handle gives "?".
                Info ref = Ref(t.hreftype);
                return ref.p ? ref.Name() : "?";
            }
            case VT_BSTR:
                return "BSTR";
            case VT_I4:
                return "long";
            case VT_I2:
                return "short";
            case VT_BOOL:
                return "bool";
            case VT_DATE:
                return "date";
            case VT_VARIANT:
                return "variant";
            case VT_HRESULT:
                return "hresult";
            case VT_VOID:
                return "void";
        }
        // Types without a case keep their number, so a mismatch still shows which one was met:
        // VT_UI4 would read "vt19".
        return "vt" + std::to_string(t.vt);
    }
};

// Looks a type up by its position in the library. The enumerations need this way, since their
// identifier is GUID_NULL and TypeOf cannot find them. The library pointer is dropped on return
// and the Info keeps its own reference.
Info LibraryType(UINT index) {
    ComPtr<ITypeLib> lib;
    EXPECT_EQ(shell::GetComponentTypeLib(lib.put()), S_OK);
    Info info;
    EXPECT_EQ(lib->GetTypeInfo(index, info.p.put()), S_OK);
    return info;
}

// Looks a type up by its identifier. For a dual interface this gives the dispatch description; its
// vtable description is reached from there through GetRefTypeOfImplType.
Info TypeOf(REFGUID guid) {
    ComPtr<ITypeLib> lib;
    EXPECT_EQ(shell::GetComponentTypeLib(lib.put()), S_OK);
    Info info;
    EXPECT_EQ(lib->GetTypeInfoOfGuid(guid, info.p.put()), S_OK);
    return info;
}

// One function as a host lists it.
struct Function {
    // Holds plain copies of what a FUNCDESC says, so it stays valid after the description is
    // released.
    std::string name;
    INVOKEKIND kind;
    MEMBERID id;
    DWORD context;
    std::string help;
    std::vector<std::string> params;  // "Name: type"
    std::string result;
};

// Reads the functions by index, in the order of the description. Name, help and context come from
// IFuncDocumentation, which is asked by index too: a property's read and write share one
// identifier, and a lookup by identifier would give the read for both.
std::vector<Function> Functions(const Info& info) {
    std::vector<Function> out;
    const TYPEATTR attr = info.Attr();
    ComPtr<IFuncDocumentation> docs;
    EXPECT_EQ(info.p->QueryInterface(IID_IFuncDocumentation, docs.put_void()), S_OK);
    for (UINT i = 0; i < attr.cFuncs; ++i) {
        FUNCDESC* f = nullptr;
        EXPECT_EQ(info.p->GetFuncDesc(i, &f), S_OK);
        // Leaves the list short when a description is missing, so the size checks in the tests
        // fail without a null pointer being followed.
        if (f == nullptr) break;
        Function fn;
        fn.kind = f->invkind;
        fn.id = f->memid;
        Bstr name, help;
        EXPECT_EQ(docs->GetFuncDocumentation(i, name.put(), help.put(), &fn.context), S_OK);
        fn.name = name.utf8();
        fn.help = help.utf8();
        // Parameter names come from GetNames (the first row with the identifier).
        BSTR names[8] = {};
        // GetNames reports here how many names it filled in. The array has room for the member's
        // name and seven parameters.
        UINT count = 0;
        EXPECT_EQ(info.p->GetNames(f->memid, names, 8, &count), S_OK);
        for (SHORT p = 0; p < f->cParams; ++p) {
            // names[0] is the member itself, so parameter p has its name at p + 1. For CalcCramMD5
            // count is 2 and parameter 0 takes names[1], "Password". A property write gets an
            // empty name, because the shared identifier leads to the names of the read; the
            // written value then appears as ": SmtpAuthentications". The count test keeps an
            // unnamed parameter from reading past the names.
            std::string paramName = (f->invkind == INVOKE_PROPERTYPUT || p + 1 >= SHORT(count))
                                        ? ""
                                        : BstrToNarrow(names[p + 1]);
            fn.params.push_back(paramName + ": " + info.TypeText(f->lprgelemdescParam[p].tdesc));
        }
        // The caller owns the strings from GetNames. They are freed after the loop has copied them
        // into params.
        for (UINT n = 0; n < count; ++n) SysFreeString(names[n]);
        // The result type lies inside the function description, so its text is made before
        // ReleaseFuncDesc.
        fn.result = info.TypeText(f->elemdescFunc.tdesc);
        info.p->ReleaseFuncDesc(f);
        out.push_back(fn);
    }
    return out;
}

// Short names that keep the member tables below on readable lines.
constexpr INVOKEKIND Get = INVOKE_PROPERTYGET, Put = INVOKE_PROPERTYPUT, Call = INVOKE_FUNC;

// A member row as the component's documentation lists it.
struct Row {
    const char* name;
    INVOKEKIND kind;
    MEMBERID id;
    DWORD context;
    // Name and help point to string literals, which last as long as the program, so rows can be
    // copied between tables freely.
    const char* help;
};

// Read-write properties are listed once and stand for their read and write.
std::vector<Row> Expand(std::initializer_list<std::pair<Row, bool>> rows) {
    std::vector<Row> out;
    for (const auto& [row, readWrite] : rows) {
        out.push_back(row);
        // The write follows its read directly, with the same identifier, context and help, because
        // that is the order the interfaces are expected to list them in. A property whose write
        // differs in one of these needs two rows of its own.
        if (readWrite) out.push_back({row.name, Put, row.id, row.context, row.help});
    }
    return out;
}

// The order is that of the vtable, not of the identifiers. Of the fifteen members ten are
// read-write, which makes 25 rows: row 20 is the write of Authentication and row 24 is Users. The
// parameter test addresses functions by these positions.
const std::vector<Row> kServerRows = Expand({
    {{"Activated", Get, 0, 101, "Determines if Smtp server is activated or not."}, false},
    {{"Version", Get, 8, 102, "Holds version information."}, true},
    {{"BindIP", Get, 1, 103, "Determines local interface address that is listening."}, true},
    {{"MyIP", Get, 7, 104, "Holds IP address of local computer."}, true},
    {{"MyHostname", Get, 6, 105, "Holds hostname of local computer."}, true},
    {{"Port", Get, 4, 106, "Determines port number used for listening."}, true},
    {{"GreetingMessage", Get, 3, 107, "Holds greeting message sent to user upon connection."},
     true},
    {{"GoodbyeMessage", Get, 2, 108, "Holds goodbye message sent to user when disconnecting."},
     true},
    {{"Timeout", Get, 5, 109, "Timeout value, in seconds."}, true},
    {{"AddFromLine", Get, 12, 114,
      "Determines if Smtp server will add From line at the beginning of each received message."},
     true},
    {{"Authentication", Get, 13, 115, "Determines if Smtp server requires authentication."}, true},
    {{"Start", Call, 10, 110, "Starts Smtp server."}, false},
    {{"Stop", Call, 11, 111, "Stops Smtp server."}, false},
    {{"About", Call, -552, 112, "Displays about box."}, false},
    {{"Users", Get, 9, 113, "Holds reference to collection of currently connected users."}, false},
});

// BytesUpload takes two rows because its write has context 14 while its read has 144, which the
// read-write flag cannot express. Expanded there are 20 rows, with CalcCramMD5 last at index 19.
const std::vector<Row> kUserRows = Expand({
    {{"Hostname", Get, 1, 141, "Holds hostname of connected user."}, true},
    {{"Username", Get, 2, 142, "Holds username used for authentication."}, true},
    {{"Password", Get, 3, 143, "Holds password used for authentication."}, true},
    {{"BytesUpload", Get, 4, 144, "Holds total number of bytes user uploaded in this session."},
     false},
    {{"BytesUpload", Put, 4, 14, "Holds total number of bytes user uploaded in this session."},
     false},
    {{"BytesDownload", Get, 5, 145, "Holds total number of bytes user downloaded in this session."},
     true},
    {{"TimeConnected", Get, 6, 146, "Holds time when user connected to Smtp server."}, true},
    {{"Tag", Get, 7, 147, "Tag for miscelaneous use."}, true},
    {{"State", Get, 8, 148, "Holds user's state."}, false},
    {{"Index", Get, 9, 149, "Holds index of message in collection."}, false},
    {{"Message", Get, 10, 150, "References current message user is sending."}, false},
    {{"Disconnect", Call, 11, 151, "Disconnects the user from Smtp server."}, false},
    {{"Send", Call, 12, 152, "Sends string data to connected user."}, false},
    {{"CalcCramMD5", Call, 13, 153, "Calculates CRAM-MD5 value for given password."}, false},
});

// All six properties are read-write and give 12 rows. The last three have help text but context 0.
const std::vector<Row> kMessageRows = Expand({
    {{"Body", Get, 1, 161, "Holds body of message."}, true},
    {{"Filename", Get, 2, 162, "Determines filename where message is stored."}, true},
    {{"Tag", Get, 3, 166, "Tag for miscelaneous use."}, true},
    {{"MailFrom", Get, 4, 0, "Holds name of sender."}, true},
    {{"MailTo", Get, 5, 0, "Holds name of recipient."}, true},
    {{"FileAppend", Get, 6, 0, "Determines if Smtp server should append to file, or overwrite it."},
     true},
});

// Item has identifier 0, DISPID_VALUE, which makes it the default member, yet it comes second:
// position and identifier are independent.
const std::vector<Row> kUsersRows = Expand({
    {{"Count", Get, 1, 131, "Return total number of users currently connected to Smtp server."},
     false},
    {{"Item", Get, 0, 132, "References specific user currently connected to Smtp server."}, false},
});

// Written without Expand, as events have no read and write pairs. Identifiers are unique, but
// contexts are not: StateChange and MailTo share 128, and MailReceived and MailStart share 129.
const std::vector<Row> kEventRows = {
    {"Connecting", Call, 1, 121, "Fires when new user is connecting to server."},
    {"Command", Call, 2, 122, "Fires when user issues new command."},
    {"Connected", Call, 3, 123, "Fires when user successfully connects to Smtp server."},
    {"Disconnected", Call, 4, 124, "Fires when user disconnects from server."},
    {"StateChange", Call, 5, 128, "Fires when user's state changes"},
    {"VerifyAddress", Call, 6, 125, "Fires when user wants to verify an address"},
    {"ExpandAddress", Call, 7, 126, "Fires when user wants to expand an address or an alias"},
    {"MailFrom", Call, 8, 127, "Fires when user specifies sender of the message"},
    {"MailTo", Call, 9, 128, "Fires when user specifies receiver of the message"},
    {"MailReceived", Call, 10, 129, "Fires when user finished sending mail body."},
    {"MailStart", Call, 11, 129, "Fires when user starts sending mail body."},
    {"MailReset", Call, 12, 130,
     "Fires when user sends RSET command to reset any issued commands."},
    {"Authenticate", Call, 13, 133, "Fires when user wants to authenticate with the server."},
};

// Checks the library's own attributes first, then each type at its index, and last the lookups
// that must find nothing.
TEST(TypeLibrary, AttributesAndTypesInTheirPublishedOrder) {
    ComPtr<ITypeLib> lib;
    ASSERT_EQ(shell::GetComponentTypeLib(lib.put()), S_OK);
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, LIBID_OVTSMTPSERVERLib);
    EXPECT_EQ(attr->lcid, 0x409u);
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    lib->ReleaseTLibAttr(attr);
    Bstr name, doc, file;
    DWORD context = 0;
    // Index -1 asks for the documentation of the library itself instead of one of its types.
    ASSERT_EQ(lib->GetDocumentation(-1, name.put(), doc.put(), &context, file.put()), S_OK);
    EXPECT_EQ(name.utf8(), "OVTSMTPSERVERLib");
    EXPECT_EQ(doc.utf8(), "Orvanta! COM SMTP Server ActiveX Control");
    EXPECT_EQ(context, 1u);
    EXPECT_EQ(file.utf8(), "ovtSmtpSrv.chm");

    constexpr WORD kDual = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
    // The position in this table is the type's index in the library, so a new type belongs at the
    // end: inserting one earlier would move the indices 2, 4, 5 and 16 that the enumeration test
    // uses.
    const struct {
        const char* name;
        TYPEKIND kind;
        // A pointer to GUID_NULL marks a type without an identifier, as the enumerations are.
        const GUID* guid;
        WORD flags;
        const char* help;
    } types[] = {
        {"_IovtSmtpServerEvents", TKIND_DISPATCH, &DIID__IovtSmtpServerEvents,
         TYPEFLAG_FDISPATCHABLE, "_IovtSmtpServerEvents Interface"},
        {"ISmtpUser", TKIND_DISPATCH, &IID_ISmtpUser, kDual, "ISmtpUser Interface"},
        {"SmtpUserStates", TKIND_ENUM, &GUID_NULL, 0, ""},
        {"ISmtpMessage", TKIND_DISPATCH, &IID_ISmtpMessage, kDual, "ISmtpMessage Interface"},
        {"SmtpActions", TKIND_ENUM, &GUID_NULL, 0, ""},
        {"SmtpAuthentications", TKIND_ENUM, &GUID_NULL, 0, ""},
        {"ISmtpUsers", TKIND_DISPATCH, &IID_ISmtpUsers, kDual, "ISmtpUsers Interface"},
        {"ovtSmtpServer", TKIND_COCLASS, &CLSID_ovtSmtpServer, TYPEFLAG_FCANCREATE,
         "ovtSmtpServer Class"},
        {"IovtSmtpServer", TKIND_DISPATCH, &IID_IovtSmtpServer, kDual, "IovtSmtpServer Interface"},
        {"SmtpServerPropPage_General", TKIND_COCLASS, &CLSID_SmtpServerPropPage_General,
         TYPEFLAG_FCANCREATE, "SmtpServerPropPage_General Class"},
        {"SmtpUser", TKIND_COCLASS, &CLSID_SmtpUser, TYPEFLAG_FCANCREATE, "SmtpUser Class"},
        {"SmtpUsers", TKIND_COCLASS, &CLSID_SmtpUsers, TYPEFLAG_FCANCREATE, "SmtpUsers Class"},
        {"SmtpMessage", TKIND_COCLASS, &CLSID_SmtpMessage, TYPEFLAG_FCANCREATE,
         "SmtpMessage Class"},
        {"IovtSmtpServer2", TKIND_DISPATCH, &IID_IovtSmtpServer2, kDual,
         "IovtSmtpServer2 Interface"},
        {"ISmtpUser2", TKIND_DISPATCH, &IID_ISmtpUser2, kDual, "ISmtpUser2 Interface"},
        {"ISmtpMessage2", TKIND_DISPATCH, &IID_ISmtpMessage2, kDual, "ISmtpMessage2 Interface"},
        {"SmtpTlsModes", TKIND_ENUM, &GUID_NULL, 0, ""},
        {"IovtSmtpServer3", TKIND_DISPATCH, &IID_IovtSmtpServer3, kDual,
         "IovtSmtpServer3 Interface"},
        {"ISmtpUser3", TKIND_DISPATCH, &IID_ISmtpUser3, kDual, "ISmtpUser3 Interface"},
        {"ISmtpMessage3", TKIND_DISPATCH, &IID_ISmtpMessage3, kDual, "ISmtpMessage3 Interface"},
    };
    // Fatal on a mismatch, since the loop below uses the table's size to index the library.
    ASSERT_EQ(lib->GetTypeInfoCount(), std::size(types));
    for (UINT i = 0; i < std::size(types); ++i) {
        SCOPED_TRACE(types[i].name);
        TYPEKIND kind = TKIND_MAX;
        ASSERT_EQ(lib->GetTypeInfoType(i, &kind), S_OK);
        EXPECT_EQ(kind, types[i].kind);
        Bstr typeName, help;
        ASSERT_EQ(lib->GetDocumentation(i, typeName.put(), help.put(), nullptr, nullptr), S_OK);
        EXPECT_EQ(typeName.utf8(), types[i].name);
        EXPECT_EQ(help.utf8(), types[i].help);
        // Fetches the type a second time through its description, so that the kind told by the
        // library and the kind told by the type are both checked.
        const TYPEATTR a = LibraryType(i).Attr();
        EXPECT_EQ(a.typekind, types[i].kind);
        EXPECT_EQ(a.guid, *types[i].guid);
        EXPECT_EQ(a.wTypeFlags, types[i].flags);
        // Only types with an identifier are found by it.
        if (*types[i].guid != GUID_NULL) {
            EXPECT_EQ(TypeOf(*types[i].guid).Name(), types[i].name);
        }
    }
    ComPtr<ITypeInfo> none;
    // The index just past the last type, 20 for this table.
    EXPECT_EQ(lib->GetTypeInfo(std::size(types), none.put()), TYPE_E_ELEMENTNOTFOUND);
    // The enumerations report GUID_NULL as their identifier, but a search for it must not return
    // one of them.
    EXPECT_EQ(lib->GetTypeInfoOfGuid(GUID_NULL, none.put()), TYPE_E_ELEMENTNOTFOUND);
    // IDispatch is the base of the dual interfaces and can be reached by reference from them, yet
    // it is not one of the library's own types.
    EXPECT_EQ(lib->GetTypeInfoOfGuid(IID_IDispatch, none.put()), TYPE_E_ELEMENTNOTFOUND);
}

// Each interface is checked in both of its forms: the dispatch description against the rows, then
// the vtable description for its slots and return types.
TEST(TypeLibrary, DualInterfacesListEveryMemberInVtableOrderWithItsHelp) {
    const struct {
        const IID* iid;
        const std::vector<Row>* rows;
    } interfaces[] = {{&IID_IovtSmtpServer, &kServerRows},
                      {&IID_ISmtpUser, &kUserRows},
                      {&IID_ISmtpMessage, &kMessageRows},
                      {&IID_ISmtpUsers, &kUsersRows}};
    for (const auto& iface : interfaces) {
        Info info = TypeOf(*iface.iid);
        SCOPED_TRACE(info.Name());
        const std::vector<Function> functions = Functions(info);
        // Must be fatal, because the loop indexes both lists with the same i.
        ASSERT_EQ(functions.size(), iface.rows->size());
        for (size_t i = 0; i < functions.size(); ++i) {
            const Row& want = (*iface.rows)[i];
            const Function& got = functions[i];
            SCOPED_TRACE(want.name);
            EXPECT_EQ(got.name, want.name);
            EXPECT_EQ(got.kind, want.kind);
            EXPECT_EQ(got.id, want.id);
            EXPECT_EQ(got.context, want.context);
            EXPECT_EQ(got.help, want.help);
        }

        // The vtable: derived from IDispatch, the members at their slots
        // after its seven.
        HREFTYPE ref = 0;
        // In the dispatch form, implemented type 0 is IDispatch itself.
        ASSERT_EQ(info.p->GetRefTypeOfImplType(0, &ref), S_OK);
        EXPECT_EQ(info.Ref(ref).Name(), "IDispatch");
        // The index -1, written ~0u for the unsigned parameter, asks a dual interface for its
        // other form, here the vtable description.
        ASSERT_EQ(info.p->GetRefTypeOfImplType(~0u, &ref), S_OK);
        Info vtable = info.Ref(ref);
        const TYPEATTR attr = vtable.Attr();
        EXPECT_EQ(attr.typekind, TKIND_INTERFACE);
        EXPECT_EQ(attr.guid, *iface.iid);
        // IDispatch takes seven slots, three of them from IUnknown. ISmtpUsers adds two, so its
        // table has 9 slots, or 72 bytes with 8-byte pointers.
        EXPECT_EQ(attr.cbSizeVft, (7 + iface.rows->size()) * sizeof(void*));
        for (UINT i = 0; i < attr.cFuncs; ++i) {
            FUNCDESC* f = nullptr;
            ASSERT_EQ(vtable.p->GetFuncDesc(i, &f), S_OK);
            // oVft is an offset in bytes, not a slot number: with 8-byte pointers the first member
            // is at 7 * 8 = 56.
            EXPECT_EQ(f->oVft, SHORT((7 + i) * sizeof(void*)));
            EXPECT_EQ(f->funckind, FUNC_PUREVIRTUAL);
            // In the vtable form a member returns HRESULT and hands its value out through a
            // parameter, whereas the dispatch form shows the value as the result.
            EXPECT_EQ(f->elemdescFunc.tdesc.vt, VT_HRESULT);
            vtable.p->ReleaseFuncDesc(f);
        }
    }
}

// These are the members this interface adds to kServerRows. Identifiers 14 to 31 go on from the
// base's highest, 13. All 18 properties are read-write and expand to 36 rows, so TlsMode's read is
// function 25 of the whole interface and its write is 26.
const std::vector<Row> kServer2Rows = Expand({
    {{"TlsMode", Get, 14, 201,
      "Determines if Smtp server offers STARTTLS or expects TLS from the first byte."},
     true},
    {{"TlsCertificateFile", Get, 15, 202,
      "Holds name of PEM file with server certificate and its chain."},
     true},
    {{"TlsKeyFile", Get, 16, 203, "Holds name of PEM file with private key of server certificate."},
     true},
    {{"TlsRequired", Get, 17, 204, "Determines if Smtp server requires TLS before accepting mail."},
     true},
    {{"AllowInsecureAuth", Get, 18, 205,
      "Determines if Smtp server accepts authentication without TLS."},
     true},
    {{"MaxMessageSize", Get, 19, 206, "Maximum message size, in bytes; 0 for no limit."}, true},
    {{"MaxRecipients", Get, 20, 207,
      "Maximum number of recipients of one message; 0 for no limit."},
     true},
    {{"MaxConnections", Get, 21, 208, "Maximum number of connected users; 0 for no limit."}, true},
    {{"MaxConnectionsPerAddress", Get, 22, 209,
      "Maximum number of connected users from one address; 0 for no limit."},
     true},
    {{"MaxAuthFailures", Get, 23, 210,
      "Maximum number of failed authentications in one session; 0 for no limit."},
     true},
    {{"AuthFailureDelay", Get, 24, 211,
      "Delay of reply to failed authentication, in milliseconds."},
     true},
    {{"MaxErrors", Get, 25, 212, "Maximum number of error replies in one session; 0 for no limit."},
     true},
    {{"MaxSessionTime", Get, 26, 213, "Maximum session time, in seconds; 0 for no limit."}, true},
    {{"SmtpUtf8", Get, 27, 214, "Determines if Smtp server offers SMTPUTF8 extension."}, true},
    {{"AuthOptional", Get, 28, 215,
      "Determines if Smtp server offers authentication without requiring it."},
     true},
    {{"ReusePort", Get, 29, 216, "Determines if several servers may listen on the same port."},
     true},
    {{"ProxyProtocol", Get, 30, 217,
      "Determines if Smtp server requires PROXY protocol header from load balancer."},
     true},
    {{"ProxyTrustedNetworks", Get, 31, 218,
      "Holds addresses allowed to send PROXY protocol header."},
     true},
});

// Written out without Expand because Reply can only be written: a flagged row always begins with a
// read. Identifiers go on from 13, the last one of kUserRows.
const std::vector<Row> kUser2Rows = {
    {"Secure", Get, 14, 154, "Determines if connection of user is secured with TLS."},
    {"TlsProtocol", Get, 15, 155, "Holds TLS protocol version of connection."},
    {"TlsCipher", Get, 16, 156, "Holds TLS cipher of connection."},
    {"Reply", Put, 17, 157, "Sets reply sent to user for current command."},
    {"RemotePort", Get, 18, 158, "Holds port number of connected user."},
    {"SessionId", Get, 19, 159, "Holds unique identifier of session, for logs."},
};

// Read-only members whose identifiers follow the base's 6. After the 12 base rows, Recipient is
// function 13 of the interface.
const std::vector<Row> kMessage2Rows = {
    {"RecipientCount", Get, 7, 167, "Holds number of accepted recipients."},
    {"Recipient", Get, 8, 168, "Holds accepted recipient at given index."},
    {"Size", Get, 9, 169, "Holds size of received message data, in bytes."},
    {"SmtpUtf8", Get, 10, 170, "Determines if message was sent with SMTPUTF8."},
};

// Identifiers are not in sequence here: PendingTimeout with 39 stands between members with 50 and
// 51. Since rows are in vtable order, sorting them by identifier would break the comparison.
const std::vector<Row> kServer3Rows = Expand({
    {{"TlsGroups", Get, 32, 301,
      "Holds key exchange groups offered by TLS listener, in order of preference."},
     true},
    {{"TlsCiphers", Get, 33, 302, "Holds OpenSSL cipher list used up to TLS 1.2."}, true},
    {{"TlsCipherSuites", Get, 34, 303, "Holds TLS 1.3 cipher suites."}, true},
    {{"TlsMinVersion", Get, 35, 304, "Holds lowest TLS protocol version accepted."}, true},
    {{"ExactMessageBytes", Get, 36, 305, "Determines if message file holds exactly message data."},
     true},
    {{"StopAccepting", Call, 37, 306, "Stops accepting clients while connected users go on."},
     false},
    {{"ReloadTls", Call, 38, 307, "Reads TLS certificate and key files again for new connections."},
     false},
    {{"EnhancedStatusCodes", Get, 50, 320,
      "Determines if Smtp server offers enhanced status codes in its replies."},
     true},
    {{"PendingTimeout", Get, 39, 308,
      "Holds how long a deferred verdict is waited for, in milliseconds."},
     true},
    {{"StrictParameters", Get, 51, 321,
      "Determines if MAIL and RCPT arguments are read strictly as RFC 5321 gives them."},
     true},
    {{"Dsn", Get, 52, 322,
      "Determines if Smtp server offers delivery status notification parameters."},
     true},
    {{"Lmtp", Get, 53, 323, "Determines if listener speaks LMTP instead of SMTP."}, true},
    {{"Chunking", Get, 54, 324, "Determines if Smtp server takes messages in BDAT chunks."}, true},
    {{"BinaryMime", Get, 55, 325, "Determines if Smtp server offers BINARYMIME with CHUNKING."},
     true},
});

// Contexts need not be unique across interfaces: 161 and 162 also appear in kMessageRows. The
// identifiers must be new within the interface's own chain of bases.
const std::vector<Row> kUser3Rows = Expand({
    {{"ProxyLocal", Get, 20, 160,
      "Determines if user came with balancer's LOCAL header (health check)."},
     false},
    {{"Defer", Call, 21, 161, "Defers verdict of current event until Complete is called."}, false},
    {{"Complete", Call, 22, 162, "Gives verdict of deferred event, from any thread."}, false},
});
// Identifiers go on with 11 and 12 after the second message interface and then jump to 20. Members
// that take a recipient's index are listed as properties as well.
const std::vector<Row> kMessage3Rows = Expand({
    {{"FileHandle", Get, 11, 171, "Holds descriptor the message is written through, or -1."}, true},
    {{"DataError", Get, 12, 172, "Holds code of reply refusing message at end of data, or 0."},
     false},
    {{"Ret", Get, 20, 180, "Holds RET parameter of MAIL: FULL, HDRS or empty."}, false},
    {{"EnvId", Get, 21, 181, "Holds ENVID parameter of MAIL, decoded."}, false},
    {{"Notify", Get, 22, 182, "Holds NOTIFY parameter of recipient at given index."}, false},
    {{"Orcpt", Get, 23, 183, "Holds ORCPT parameter of recipient at given index, decoded."}, false},
    {{"RecipientReply", Get, 24, 184, "Holds LMTP reply after data for recipient at given index."},
     true},
});

// Appends b after a. The base goes first, because derived interfaces list inherited members before
// their own.
std::vector<Row> Joined(const std::vector<Row>& a, const std::vector<Row>& b) {
    std::vector<Row> all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}
// These are built during static initialization, which runs in the order of definition within a
// source file. They must stay below the tables they join, or they would copy vectors that are not
// built yet. kServerRows12 has 25 + 36 = 61 rows.
const std::vector<Row> kServerRows12 = Joined(kServerRows, kServer2Rows);
const std::vector<Row> kUserRows12 = Joined(kUserRows, kUser2Rows);
const std::vector<Row> kMessageRows12 = Joined(kMessageRows, kMessage2Rows);

// A derived interface: late binding and its dispatch description see the
// base's members and then its own; its vtable continues the base's.
TEST(TypeLibrary, DerivedInterfacesExtendTheirBaseInDispatchAndVtable) {
    // baseRows holds the complete member list of the base, not just what the base added. For the
    // third interfaces it is therefore a joined table.
    const struct {
        const IID* iid;
        const IID* base;
        const std::vector<Row>* baseRows;
        const std::vector<Row>* ownRows;
    } interfaces[] = {
        {&IID_IovtSmtpServer2, &IID_IovtSmtpServer, &kServerRows, &kServer2Rows},
        {&IID_ISmtpUser2, &IID_ISmtpUser, &kUserRows, &kUser2Rows},
        {&IID_ISmtpMessage2, &IID_ISmtpMessage, &kMessageRows, &kMessage2Rows},
        {&IID_IovtSmtpServer3, &IID_IovtSmtpServer2, &kServerRows12, &kServer3Rows},
        {&IID_ISmtpUser3, &IID_ISmtpUser2, &kUserRows12, &kUser3Rows},
        {&IID_ISmtpMessage3, &IID_ISmtpMessage2, &kMessageRows12, &kMessage3Rows},
    };
    for (const auto& iface : interfaces) {
        Info info = TypeOf(*iface.iid);
        SCOPED_TRACE(info.Name());
        std::vector<Row> all = *iface.baseRows;
        all.insert(all.end(), iface.ownRows->begin(), iface.ownRows->end());
        const std::vector<Function> functions = Functions(info);
        ASSERT_EQ(functions.size(), all.size());
        for (size_t i = 0; i < functions.size(); ++i) {
            SCOPED_TRACE(all[i].name);
            EXPECT_EQ(functions[i].name, all[i].name);
            EXPECT_EQ(functions[i].kind, all[i].kind);
            EXPECT_EQ(functions[i].id, all[i].id);
            EXPECT_EQ(functions[i].context, all[i].context);
            EXPECT_EQ(functions[i].help, all[i].help);
        }
        // New identifiers do not reuse the base's.
        for (const Row& own : *iface.ownRows) {
            // Late binding knows a member by its identifier alone, so a reused one would make a
            // call to the derived interface reach the base's member.
            for (const Row& inherited : *iface.baseRows)
                EXPECT_NE(own.id, inherited.id) << own.name;
        }

        HREFTYPE ref = 0;
        ASSERT_EQ(info.p->GetRefTypeOfImplType(0, &ref), S_OK);
        EXPECT_EQ(info.Ref(ref).Name(), "IDispatch");
        ASSERT_EQ(info.p->GetRefTypeOfImplType(~0u, &ref), S_OK);
        Info vtable = info.Ref(ref);
        const TYPEATTR attr = vtable.Attr();
        EXPECT_EQ(attr.typekind, TKIND_INTERFACE);
        EXPECT_EQ(attr.guid, *iface.iid);
        // The vtable description lists just the members the interface adds, while the dispatch
        // description lists the inherited ones too.
        ASSERT_EQ(attr.cFuncs, iface.ownRows->size());
        // The size covers the whole table, inherited slots included. ISmtpUser2 has 7 + 20 + 6 =
        // 33 slots, or 264 bytes with 8-byte pointers.
        EXPECT_EQ(attr.cbSizeVft, (7 + all.size()) * sizeof(void*));
        // In the vtable form implemented type 0 is the direct base, in its vtable form as well. In
        // the dispatch form the same index gave IDispatch.
        ASSERT_EQ(vtable.p->GetRefTypeOfImplType(0, &ref), S_OK);
        const TYPEATTR base = vtable.Ref(ref).Attr();
        EXPECT_EQ(base.typekind, TKIND_INTERFACE);
        EXPECT_EQ(base.guid, *iface.base);
        // Asked from the vtable description, so the index passed below counts own members from 0.
        ComPtr<IFuncDocumentation> docs;
        ASSERT_EQ(vtable.p->QueryInterface(IID_IFuncDocumentation, docs.put_void()), S_OK);
        for (UINT i = 0; i < attr.cFuncs; ++i) {
            FUNCDESC* f = nullptr;
            ASSERT_EQ(vtable.p->GetFuncDesc(i, &f), S_OK);
            EXPECT_EQ(f->memid, (*iface.ownRows)[i].id);
            // Own members start after IDispatch's slots and those of the base. For ISmtpUser2 the
            // first is slot 7 + 20 = 27, at byte 216 with 8-byte pointers.
            EXPECT_EQ(f->oVft, SHORT((7 + iface.baseRows->size() + i) * sizeof(void*)));
            vtable.p->ReleaseFuncDesc(f);
            Bstr name;
            ASSERT_EQ(docs->GetFuncDocumentation(i, name.put(), nullptr, nullptr), S_OK);
            EXPECT_EQ(name.utf8(), (*iface.ownRows)[i].name);
        }
        // An index past the own members is refused and does not run on into inherited ones.
        FUNCDESC* none = nullptr;
        EXPECT_EQ(vtable.p->GetFuncDesc(attr.cFuncs, &none), TYPE_E_ELEMENTNOTFOUND);
    }
}

TEST(TypeLibrary, GetDocumentationByIdentifierAnswersTheFirstMemberWithIt) {
    // BytesUpload serves as the example because its read and write share identifier 4 but have
    // different contexts.
    Info user = TypeOf(IID_ISmtpUser);
    Bstr name, help;
    DWORD context = 0;
    ASSERT_EQ(user.p->GetDocumentation(4, name.put(), help.put(), &context, nullptr), S_OK);
    EXPECT_EQ(name.utf8(), "BytesUpload");
    EXPECT_EQ(context, 144u);  // the read; the write's 14 is told by its own function
    EXPECT_EQ(user.p->GetDocumentation(999, name.put(), nullptr, nullptr, nullptr),
              TYPE_E_ELEMENTNOTFOUND);
}

TEST(TypeLibrary, ParametersCarryTheirNamesTypesAndDirections) {
    // function is the index in the list from Functions, that is, the row number in the expanded
    // tables, not a member identifier. Parameters are written as Functions formats them.
    const struct {
        const IID* iid;
        UINT function;
        std::vector<std::string> params;
        std::string result;
    } cases[] = {
        // CalcCramMD5: the retval is the result in the dispatch description.
        {&IID_ISmtpUser, 19, {"Password: BSTR"}, "BSTR"},
        {&IID_ISmtpUser, 14, {}, "SmtpUserStates"},
        {&IID_ISmtpUser, 16, {}, "ptr ISmtpMessage"},
        {&IID_ISmtpUser, 18, {"Text: BSTR"}, "void"},
        {&IID_ISmtpUser, 10, {}, "date"},
        {&IID_ISmtpUsers, 1, {"Index: short"}, "ptr ISmtpUser"},
        {&IID_IovtSmtpServer, 20, {": SmtpAuthentications"}, "void"},
        {&IID_IovtSmtpServer, 24, {}, "ptr ISmtpUsers"},
        {&IID_IovtSmtpServer2, 25, {}, "SmtpTlsModes"},
        {&IID_IovtSmtpServer2, 26, {": SmtpTlsModes"}, "void"},
        {&IID_ISmtpMessage2, 13, {"Index: long"}, "BSTR"},
        // Events keep their declared result; by-reference parameters are pointers.
        {&DIID__IovtSmtpServerEvents,
         0,
         {"User: ptr ISmtpUser", "Action: ptr SmtpActions"},
         "hresult"},
        {&DIID__IovtSmtpServerEvents, 1, {"User: ptr ISmtpUser", "Command: ptr BSTR"}, "hresult"},
        {&DIID__IovtSmtpServerEvents,
         4,
         {"User: ptr ISmtpUser", "NewState: SmtpUserStates", "OldState: SmtpUserStates"},
         "hresult"},
        {&DIID__IovtSmtpServerEvents,
         5,
         {"User: ptr ISmtpUser", "Address: BSTR", "Response: ptr variant"},
         "hresult"},
        {&DIID__IovtSmtpServerEvents,
         12,
         {"User: ptr ISmtpUser", "Username: BSTR", "Password: BSTR",
          "AuthMethod: SmtpAuthentications", "Action: ptr SmtpActions"},
         "void"},
    };
    for (const auto& c : cases) {
        Info info = TypeOf(*c.iid);
        const std::vector<Function> functions = Functions(info);
        // Guards the indexing of functions in the lines below.
        ASSERT_LT(c.function, functions.size());
        SCOPED_TRACE(info.Name() + "." + functions[c.function].name);
        EXPECT_EQ(functions[c.function].params, c.params);
        EXPECT_EQ(functions[c.function].result, c.result);
    }

    // The vtable passes the retval as an out pointer after the inputs.
    HREFTYPE ref = 0;
    // CalcCramMD5 again, now from the vtable form. There its single input is followed by the
    // returned string, so it has two parameters instead of one.
    Info user = TypeOf(IID_ISmtpUser);
    ASSERT_EQ(user.p->GetRefTypeOfImplType(~0u, &ref), S_OK);
    Info vtable = user.Ref(ref);
    FUNCDESC* f = nullptr;
    // Index 19 means the same function in both forms, because ISmtpUser derives directly from
    // IDispatch and its own members are counted from 0.
    ASSERT_EQ(vtable.p->GetFuncDesc(19, &f), S_OK);
    // Fatal because parameter 1 is read below.
    ASSERT_EQ(f->cParams, 2);
    EXPECT_EQ(f->lprgelemdescParam[0].paramdesc.wParamFlags, PARAMFLAG_FIN);
    EXPECT_EQ(f->lprgelemdescParam[1].paramdesc.wParamFlags, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL);
    EXPECT_EQ(vtable.TypeText(f->lprgelemdescParam[1].tdesc), "ptr BSTR");
    vtable.p->ReleaseFuncDesc(f);
    BSTR names[3] = {};
    UINT count = 0;
    // GetNames takes the identifier, 13, and not the index 19 used above. Three names come back:
    // the member, Password and the out parameter.
    ASSERT_EQ(vtable.p->GetNames(13, names, 3, &count), S_OK);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(BstrToNarrow(names[2]), "out");
    // The three strings are the caller's to free.
    for (BSTR n : names) SysFreeString(n);
}

TEST(TypeLibrary, EventInterfaceListsTheThirteenEvents) {
    Info events = TypeOf(DIID__IovtSmtpServerEvents);
    // An event interface can be listed with the same helper, because it is a dispatch description
    // like those of the dual interfaces.
    const std::vector<Function> functions = Functions(events);
    // Fatal because kEventRows is indexed in step with the functions.
    ASSERT_EQ(functions.size(), kEventRows.size());
    for (size_t i = 0; i < functions.size(); ++i) {
        SCOPED_TRACE(kEventRows[i].name);
        EXPECT_EQ(functions[i].name, kEventRows[i].name);
        EXPECT_EQ(functions[i].id, kEventRows[i].id);
        EXPECT_EQ(functions[i].kind, INVOKE_FUNC);
        EXPECT_EQ(functions[i].context, kEventRows[i].context);
        EXPECT_EQ(functions[i].help, kEventRows[i].help);
    }
    // A dispatch-only interface has no vtable description.
    HREFTYPE ref = 0;
    EXPECT_EQ(events.p->GetRefTypeOfImplType(~0u, &ref), TYPE_E_ELEMENTNOTFOUND);
}

TEST(TypeLibrary, EnumerationsCarryTheirValuesAndHelpStrings) {
    const struct {
        // The type's position in the library, as in the table of the first test; these types have
        // no identifier to look them up by.
        UINT index;
        std::vector<std::tuple<std::string, LONG, std::string>> members;
    } enums[] = {
        {2,
         {{"StateNotConnected", 0, "User is not connected."},
          {"StateConnecting", 1, "User is connecting."},
          {"StateLoggedIn", 2, "User connected successfully"},
          {"StateSendingMessage", 3, "User is sending new message"},
          {"StateSendingAuth", 4, "User is sending authentication"}}},
        {4,
         {{"Deny", 0, "Deny execution of the action."}, {"Allow", 1, "Allow to execute action."}}},
        {5,
         {{"AuthInvalid", 0, "No authentication allowed."},
          {"AuthNone", 1, "No authentication required."},
          {"AuthAny", 2, "Any authentication is required."},
          {"AuthLogin", 4, "Authentication using LOGIN type."},
          {"AuthPlain", 8, "Authentication using PLAIN type."},
          {"AuthCramMD5", 16, "Authentication using CRAM-MD5 type."}}},
        {16,
         {{"TlsNone", 0, "No TLS is used."},
          {"TlsStartTls", 1, "TLS is started with STARTTLS command."},
          {"TlsImplicit", 2, "TLS is used from the first byte of connection."}}},
    };
    for (const auto& e : enums) {
        Info info = LibraryType(e.index);
        SCOPED_TRACE(info.Name());
        const TYPEATTR attr = info.Attr();
        // Checked before the loop, which uses cVars to index the expected members.
        ASSERT_EQ(attr.cVars, e.members.size());
        EXPECT_EQ(attr.cFuncs, 0);
        for (UINT i = 0; i < attr.cVars; ++i) {
            VARDESC* v = nullptr;
            ASSERT_EQ(info.p->GetVarDesc(i, &v), S_OK);
            EXPECT_EQ(v->varkind, VAR_CONST);
            // Fatal because lVal is a member of a union and has meaning only when the variant's
            // type is VT_I4.
            ASSERT_EQ(v->lpvarValue->vt, VT_I4);
            EXPECT_EQ(v->lpvarValue->lVal, std::get<1>(e.members[i]));
            Bstr name, help;
            // A constant's documentation is found through the identifier in its VARDESC, so the
            // description has to be held until the names have been read.
            ASSERT_EQ(info.p->GetDocumentation(v->memid, name.put(), help.put(), nullptr, nullptr),
                      S_OK);
            EXPECT_EQ(name.utf8(), std::get<0>(e.members[i]));
            EXPECT_EQ(help.utf8(), std::get<2>(e.members[i]));
            BSTR names[2] = {};
            UINT count = 0;
            ASSERT_EQ(info.p->GetNames(v->memid, names, 2, &count), S_OK);
            // The array has room for two names, but a constant has no parameters and must give
            // one, its own.
            EXPECT_EQ(count, 1u);
            EXPECT_EQ(BstrToNarrow(names[0]), std::get<0>(e.members[i]));
            SysFreeString(names[0]);
            info.p->ReleaseVarDesc(v);
        }
        VARDESC* none = nullptr;
        // The index just past the last constant.
        EXPECT_EQ(info.p->GetVarDesc(attr.cVars, &none), TYPE_E_ELEMENTNOTFOUND);
    }
}

TEST(TypeLibrary, ClassesNameTheirDefaultAndSourceInterfaces) {
    constexpr INT kDefault = IMPLTYPEFLAG_FDEFAULT;
    // The source flag marks an interface that the class calls on its clients instead of
    // implementing it. Together with the default flag it names the class's default event
    // interface.
    constexpr INT kSource = IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE;
    const struct {
        const CLSID* clsid;
        std::vector<std::pair<std::string, INT>> implemented;
    } classes[] = {
        {&CLSID_ovtSmtpServer, {{"IovtSmtpServer3", kDefault}, {"_IovtSmtpServerEvents", kSource}}},
        {&CLSID_SmtpServerPropPage_General, {{"IUnknown", kDefault}}},
        {&CLSID_SmtpUser, {{"ISmtpUser3", kDefault}}},
        {&CLSID_SmtpUsers, {{"ISmtpUsers", kDefault}}},
        {&CLSID_SmtpMessage, {{"ISmtpMessage3", kDefault}}},
    };
    for (const auto& c : classes) {
        Info info = TypeOf(*c.clsid);
        SCOPED_TRACE(info.Name());
        // Fatal on a mismatch, so that the loop asks for no implemented type the class does not
        // have.
        ASSERT_EQ(info.Attr().cImplTypes, c.implemented.size());
        for (UINT i = 0; i < c.implemented.size(); ++i) {
            HREFTYPE ref = 0;
            INT flags = -1;
            ASSERT_EQ(info.p->GetRefTypeOfImplType(i, &ref), S_OK);
            ASSERT_EQ(info.p->GetImplTypeFlags(i, &flags), S_OK);
            EXPECT_EQ(info.Ref(ref).Name(), c.implemented[i].first);
            EXPECT_EQ(flags, c.implemented[i].second);
        }
        HREFTYPE ref = 0;
        // One past the last entry. A class has no second form, and indices beyond its interfaces
        // are refused.
        EXPECT_EQ(info.p->GetRefTypeOfImplType(UINT(c.implemented.size()), &ref),
                  TYPE_E_ELEMENTNOTFOUND);
    }

    // A class's description makes its objects.
    ComPtr<ISmtpMessage> message;
    // Creates the object through the description alone, without calling CoCreateInstance here.
    ASSERT_EQ(
        TypeOf(CLSID_SmtpMessage).p->CreateInstance(nullptr, IID_ISmtpMessage, message.put_void()),
        S_OK);
    EXPECT_TRUE(message);
    ComPtr<IUnknown> none;
    // An interface's description cannot create anything, so the kind of the type is refused.
    EXPECT_EQ(TypeOf(IID_ISmtpMessage).p->CreateInstance(nullptr, IID_IUnknown, none.put_void()),
              TYPE_E_WRONGTYPEKIND);
}

// Objects of the dual interfaces, as their IDispatch, with the interface
// whose description they hand out: the most derived one.
std::vector<std::pair<ComPtr<IDispatch>, const IID*>> DualObjects() {
    std::vector<std::pair<ComPtr<IDispatch>, const IID*>> out;
    const std::pair<const CLSID*, const IID*> classes[] = {
        {&CLSID_ovtSmtpServer, &IID_IovtSmtpServer3},
        {&CLSID_SmtpUser, &IID_ISmtpUser3},
        {&CLSID_SmtpMessage, &IID_ISmtpMessage3},
        {&CLSID_SmtpUsers, &IID_ISmtpUsers}};
    for (const auto& [clsid, iid] : classes) {
        ComPtr<IDispatch> object;
        // Asks for the most derived interface and keeps the pointer as IDispatch. That works
        // because the interfaces in the table derive from IDispatch, so their pointers can be used
        // as one.
        EXPECT_EQ(CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC_SERVER, *iid, object.put_void()),
                  S_OK);
        // Added even if creation failed, so callers have to test the pointer before using it.
        out.emplace_back(object, iid);
    }
    return out;
}

// Sends the same queries to the type description and to the live object and compares both the
// result code and the identifiers. A mismatch would mean that a host gets different answers from
// early and late binding.
TEST(TypeLibrary, GetIDsOfNamesAgreesWithLateBindingOnEveryObject) {
    for (auto& [object, iid] : DualObjects()) {
        ASSERT_TRUE(object);
        Info info = TypeOf(*iid);
        SCOPED_TRACE(info.Name());
        std::vector<std::vector<std::u16string>> queries;
        for (const Function& f : Functions(info)) {
            queries.push_back({NarrowToWide(f.name)});
            std::u16string lower = NarrowToWide(f.name);
            // Lower-cases ASCII letters, so that the query checks that names are matched without
            // regard to case.
            for (auto& ch : lower) ch = (ch >= u'A' && ch <= u'Z') ? ch + 32 : ch;
            queries.push_back({lower});
        }
        queries.push_back({u"NoSuchMember"});
        // In a query of several names the first is the member and the others are its parameters.
        // Since the queries go to every object, the same pair tests a known member on a user and
        // an unknown one on a server.
        queries.push_back({u"CalcCramMD5", u"Password"});
        queries.push_back({u"CalcCramMD5", u"NoSuchParameter"});
        queries.push_back({u"Item", u"Index"});
        for (const auto& query : queries) {
            std::vector<LPOLESTR> names;
            // GetIDsOfNames takes non-const pointers. They point into the strings of query, which
            // outlive the call.
            for (const auto& n : query) names.push_back(const_cast<LPOLESTR>(n.c_str()));
            const UINT count = UINT(names.size());
            // The two arrays start with different fillers, so they can be equal only if both calls
            // wrote each entry, also when a name is unknown.
            std::vector<DISPID> fromType(count, 12345), fromObject(count, 54321);
            const HRESULT typeResult = info.p->GetIDsOfNames(names.data(), count, fromType.data());
            const HRESULT objectResult =
                object->GetIDsOfNames(IID_NULL, names.data(), count, 0, fromObject.data());
            SCOPED_TRACE(WideToNarrow(query[0]));
            EXPECT_EQ(typeResult, objectResult);
            EXPECT_EQ(fromType, fromObject);
        }
    }
    // The default members and the about box, by name.
    MEMBERID id = 1;
    LPOLESTR item[] = {const_cast<LPOLESTR>(u"Item")};
    ASSERT_EQ(TypeOf(IID_ISmtpUsers).p->GetIDsOfNames(item, 1, &id), S_OK);
    EXPECT_EQ(id, DISPID_VALUE);
    LPOLESTR about[] = {const_cast<LPOLESTR>(u"About")};
    ASSERT_EQ(TypeOf(IID_IovtSmtpServer).p->GetIDsOfNames(about, 1, &id), S_OK);
    EXPECT_EQ(id, DISPID_ABOUTBOX);
}

// Each object offers exactly one description, at index 0, and it is the one of its most derived
// interface.
TEST(TypeLibrary, DualObjectsHandOutTheirTypeInfo) {
    for (auto& [object, iid] : DualObjects()) {
        ASSERT_TRUE(object);
        UINT count = 0;
        ASSERT_EQ(object->GetTypeInfoCount(&count), S_OK);
        EXPECT_EQ(count, 1u);
        Info info;
        ASSERT_EQ(object->GetTypeInfo(0, 0, info.p.put()), S_OK);
        EXPECT_EQ(info.Attr().guid, *iid);
        ComPtr<ITypeInfo> none;
        EXPECT_EQ(object->GetTypeInfo(1, 0, none.put()), DISP_E_BADINDEX);
    }

    // Invoke through the type description reaches the object.
    ComPtr<IovtSmtpServer> server = test::MakeServer();
    Info info;
    ASSERT_EQ(server->GetTypeInfo(0, 0, info.p.put()), S_OK);
    VARIANT port;
    VariantInit(&port);
    port.vt = VT_I4;
    port.lVal = 2626;
    // A property write passes its value as a named argument with the identifier
    // DISPID_PROPERTYPUT, so the one argument is also counted as named.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS put{&port, &named, 1, 1};
    // Member 4 is Port. It is written through the description's Invoke and read back through the
    // vtable with get_Port, which shows that the call reached this very object.
    ASSERT_EQ(info.p->Invoke(static_cast<IovtSmtpServer*>(server.get()), 4, DISPATCH_PROPERTYPUT,
                             &put, nullptr, nullptr, nullptr),
              S_OK);
    LONG value = 0;
    ASSERT_EQ(server->get_Port(&value), S_OK);
    EXPECT_EQ(value, 2626);
}

// Both class info interfaces are asked for: the plain one gives the class description, and the
// extended one names the default event interface.
TEST(TypeLibrary, TheServerProvidesItsClassInfo) {
    ComPtr<IovtSmtpServer> server = test::MakeServer();
    ComPtr<IProvideClassInfo2> provider;
    ASSERT_EQ(server.As(IID_IProvideClassInfo2, &provider), S_OK);
    ComPtr<IProvideClassInfo> plain;
    ASSERT_EQ(server.As(IID_IProvideClassInfo, &plain), S_OK);

    Info coclass;
    ASSERT_EQ(plain->GetClassInfo(coclass.p.put()), S_OK);
    EXPECT_EQ(coclass.Attr().typekind, TKIND_COCLASS);
    EXPECT_EQ(coclass.Attr().guid, CLSID_ovtSmtpServer);

    GUID source = GUID_NULL;
    ASSERT_EQ(provider->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source), S_OK);
    EXPECT_EQ(source, DIID__IovtSmtpServerEvents);
    // The only kind defined is GUIDKIND_DEFAULT_SOURCE_DISP_IID, which is 1, so 2 is an invalid
    // argument.
    EXPECT_EQ(provider->GetGUID(2, &source), E_INVALIDARG);
    // The kind is valid here, so the error comes from the null result pointer.
    EXPECT_EQ(provider->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, nullptr), E_POINTER);

    // Same object: the provider answers the object's other interfaces.
    ComPtr<IovtSmtpServer> back;
    ASSERT_EQ(provider.As(IID_IovtSmtpServer, &back), S_OK);
    // Equal pointers for the same interface show that the provider is not a separate helper object
    // with an identity of its own.
    EXPECT_EQ(back.get(), server.get());
}

TEST(TypeLibrary, FindNameAndIsNameSearchTheLibrary) {
    ComPtr<ITypeLib> lib;
    ASSERT_EQ(shell::GetComponentTypeLib(lib.put()), S_OK);
    // "Tag" is a member of ISmtpUser and of ISmtpMessage.
    ITypeInfo* infos[4] = {};
    MEMBERID ids[4] = {};
    // Passed in as the room in the arrays and changed by FindName to the number of matches, here
    // from 4 to 2.
    USHORT found = 4;
    // A modifiable string, because FindName and IsName may write the library's own spelling back
    // into the buffer.
    std::u16string tag = u"tag";
    ASSERT_EQ(lib->FindName(tag.data(), 0, infos, ids, &found), S_OK);
    // The derived interfaces inherit Tag as well, but they are not counted: a member is found
    // where it is declared.
    ASSERT_EQ(found, 2);
    EXPECT_EQ(Info{ComPtr<ITypeInfo>(infos[0])}.Name(), "ISmtpUser");
    EXPECT_EQ(ids[0], 7);
    EXPECT_EQ(Info{ComPtr<ITypeInfo>(infos[1])}.Name(), "ISmtpMessage");
    EXPECT_EQ(ids[1], 3);
    // FindName returns a reference for each match, which the caller has to release.
    for (USHORT i = 0; i < found; ++i) infos[i]->Release();

    std::u16string spelled = u"authcrammd5";
    BOOL isName = FALSE;
    ASSERT_EQ(lib->IsName(spelled.data(), 0, &isName), S_OK);
    EXPECT_TRUE(isName);
    // The search ignored case, and the buffer now has the spelling used in the library.
    EXPECT_EQ(spelled, u"AuthCramMD5");
    std::u16string unknown = u"Nothing";
    ASSERT_EQ(lib->IsName(unknown.data(), 0, &isName), S_OK);
    EXPECT_FALSE(isName);
}

TEST(TypeLibrary, RegisteredLibraryLoadsByVersionAndLocale) {
    // Declared before the first registry call, so that the library can be shown to be unregistered
    // at the start.
    TempRegistry registry;
    // Registered under the file that holds this type library's code.
    std::string link;
    ASSERT_EQ(shell::ComponentLibraryPath(&link), S_OK);
    ComPtr<ITypeLib> own;
    ASSERT_EQ(shell::GetComponentTypeLib(own.put()), S_OK);

    ComPtr<ITypeLib> lib;
    // Shows that the later successes come from the registration below and not from an entry that
    // was already there.
    EXPECT_EQ(LoadRegTypeLib(LIBID_OVTSMTPSERVERLib, 1, 0, 0, lib.put()), TYPE_E_LIBNOTREGISTERED);
    const std::u16string file = NarrowToWide(link);
    ASSERT_EQ(RegisterTypeLib(own.get(), file.c_str(), u"/help"), S_OK);

    // The version must match what is registered, while the locale is lenient: neutral, 0x409 and
    // 0x407 all find the same entry.
    const struct {
        WORD major, minor;
        LCID lcid;
        HRESULT expected;
    } cases[] = {
        {1, 0, 0, S_OK},
        {1, 0, 0x409, S_OK},  // falls back to the neutral locale
        {1, 0, 0x407, S_OK},
        {1, 1, 0, TYPE_E_LIBNOTREGISTERED},  // only 1.0 is there
        {2, 0, 0, TYPE_E_LIBNOTREGISTERED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        EXPECT_EQ(LoadRegTypeLib(LIBID_OVTSMTPSERVERLib, c.major, c.minor, c.lcid, lib.put()),
                  c.expected);
        if (c.expected == S_OK) {
            // The registered file is the one whose code already runs here, so loading it gives the
            // very object that GetComponentTypeLib returned, not a second copy.
            EXPECT_EQ(lib.get(), own.get());
        }
    }

    // Unregistering with locale 0x409 removes the entry that the neutral lookups used: the next
    // load with locale 0 fails, and a second removal finds nothing to delete.
    ASSERT_EQ(UnRegisterTypeLib(LIBID_OVTSMTPSERVERLib, 1, 0, 0x409, SYS_LINUX), S_OK);
    EXPECT_EQ(LoadRegTypeLib(LIBID_OVTSMTPSERVERLib, 1, 0, 0, lib.put()), TYPE_E_LIBNOTREGISTERED);
    EXPECT_EQ(UnRegisterTypeLib(LIBID_OVTSMTPSERVERLib, 1, 0, 0, SYS_LINUX), TYPE_E_REGISTRYACCESS);

    // A file is loaded by path; one that holds no type library is refused.
    ASSERT_EQ(LoadTypeLib(file.c_str(), lib.put()), S_OK);
    EXPECT_EQ(lib.get(), own.get());
    // A library of the build that does not contain the component, to tell a file without a type
    // library from the missing file tried next. Both give the same error.
    const std::u16string platform = NarrowToWide(BuildFile("src/libovtplatform.so"));
    EXPECT_EQ(LoadTypeLib(platform.c_str(), lib.put()), TYPE_E_CANTLOADLIBRARY);
    EXPECT_EQ(LoadTypeLib(u"/nonexistent/lib.so", lib.put()), TYPE_E_CANTLOADLIBRARY);
}

}  // namespace
}  // namespace ovt::testing
