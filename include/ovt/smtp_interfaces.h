// The component's interfaces, enumerations and identifiers.
#pragma once

#include "ovt/unknwn.h"

// The facade's state handler gets two of these, the new state first and the one before it second.
// The fixed 32-bit base lets a value travel as VT_I4.
enum SmtpUserStates : int32_t {
    StateNotConnected = 0,
    StateConnecting = 1,
    StateLoggedIn = 2,
    StateSendingMessage = 3,
    StateSendingAuth = 4,
};

// Deny is zero, so code tests for refusal with `!= Deny`. The facade derives a value from a bare
// reply by its first digit: "550 5.1.1 No such user" gives Deny, "250 OK" gives Allow.
enum SmtpActions : int32_t {
    Deny = 0,
    Allow = 1,
};

// From AuthNone up each value is a bit of its own, so AuthLogin | AuthPlain gives 12 without
// ambiguity. AuthAny is the separate bit 2, not the union of the three mechanisms, which would be
// 28.
enum SmtpAuthentications : int32_t {
    AuthInvalid = 0,
    AuthNone = 1,
    AuthAny = 2,
    AuthLogin = 4,
    AuthPlain = 8,
    AuthCramMD5 = 16,
};

// The interfaces refer to one another before they are defined: get_Users needs ISmtpUsers,
// get_Item needs ISmtpUser and get_Message needs ISmtpMessage.
struct ISmtpUser;
struct ISmtpUsers;
struct ISmtpMessage;

// The server control.
struct IovtSmtpServer : IDispatch {
    // Declaration order fixes the vtable slots that compiled clients call through. Inserting,
    // removing or reordering a method here, or in the interfaces below, would send their calls to
    // the wrong function; additions belong in a derived interface with its own IID.
    virtual HRESULT get_Activated(VARIANT_BOOL* value) = 0;
    // By COM convention the caller owns a BSTR handed out through a pointer and frees it, while a
    // BSTR passed in stays the caller's.
    virtual HRESULT get_Version(BSTR* value) = 0;
    virtual HRESULT put_Version(BSTR value) = 0;
    virtual HRESULT get_BindIP(BSTR* value) = 0;
    virtual HRESULT put_BindIP(BSTR value) = 0;
    virtual HRESULT get_MyIP(BSTR* value) = 0;
    virtual HRESULT put_MyIP(BSTR value) = 0;
    virtual HRESULT get_MyHostname(BSTR* value) = 0;
    virtual HRESULT put_MyHostname(BSTR value) = 0;
    virtual HRESULT get_Port(LONG* value) = 0;
    virtual HRESULT put_Port(LONG value) = 0;
    virtual HRESULT get_GreetingMessage(BSTR* value) = 0;
    virtual HRESULT put_GreetingMessage(BSTR value) = 0;
    virtual HRESULT get_GoodbyeMessage(BSTR* value) = 0;
    virtual HRESULT put_GoodbyeMessage(BSTR value) = 0;
    virtual HRESULT get_Timeout(LONG* value) = 0;
    virtual HRESULT put_Timeout(LONG value) = 0;
    virtual HRESULT get_AddFromLine(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_AddFromLine(VARIANT_BOOL value) = 0;
    virtual HRESULT get_Authentication(SmtpAuthentications* value) = 0;
    virtual HRESULT put_Authentication(SmtpAuthentications value) = 0;
    // The facade sets BindIP and Port before it calls this, and turns a failed result into an
    // Error naming the address.
    virtual HRESULT Start() = 0;
    // The facade's destructor detaches its event sink first, so its handlers are not run by events
    // that stopping raises.
    virtual HRESULT Stop() = 0;
    virtual HRESULT About() = 0;
    virtual HRESULT get_Users(ISmtpUsers** value) = 0;
    OVT_INTERFACE_DESTRUCTOR(IovtSmtpServer)
};

// The collection of connected users, in the order of admission.
struct ISmtpUsers : IDispatch {
    virtual HRESULT get_Count(SHORT* value) = 0;
    virtual HRESULT get_Item(SHORT index, ISmtpUser** value) = 0;
    OVT_INTERFACE_DESTRUCTOR(ISmtpUsers)
};

// One connected client and its session.
struct ISmtpUser : IDispatch {
    // The facade reads this as the client's numeric address, not as a DNS name.
    virtual HRESULT get_Hostname(BSTR* value) = 0;
    virtual HRESULT put_Hostname(BSTR value) = 0;
    virtual HRESULT get_Username(BSTR* value) = 0;
    virtual HRESULT put_Username(BSTR value) = 0;
    virtual HRESULT get_Password(BSTR* value) = 0;
    virtual HRESULT put_Password(BSTR value) = 0;
    virtual HRESULT get_BytesUpload(LONG* value) = 0;
    virtual HRESULT put_BytesUpload(LONG value) = 0;
    virtual HRESULT get_BytesDownload(LONG* value) = 0;
    virtual HRESULT put_BytesDownload(LONG value) = 0;
    // A DATE counts days from 30 December 1899 with the time as the fraction, so 1.5 is noon on 31
    // December 1899.
    virtual HRESULT get_TimeConnected(DATE* value) = 0;
    virtual HRESULT put_TimeConnected(DATE value) = 0;
    virtual HRESULT get_Tag(VARIANT* value) = 0;
    virtual HRESULT put_Tag(VARIANT value) = 0;
    virtual HRESULT get_State(SmtpUserStates* value) = 0;
    virtual HRESULT get_Index(SHORT* value) = 0;
    // Hands out the base interface; the facade then queries it for ISmtpMessage2 to reach the size
    // and the separate recipients.
    virtual HRESULT get_Message(ISmtpMessage** value) = 0;
    virtual HRESULT Disconnect() = 0;
    virtual HRESULT Send(BSTR text) = 0;
    // CRAM-MD5 sends a keyed digest instead of the password, so the caller has to supply the
    // password it already knows.
    virtual HRESULT CalcCramMD5(BSTR password, BSTR* out) = 0;
    OVT_INTERFACE_DESTRUCTOR(ISmtpUser)
};

// The message a user is sending: envelope, file and body.
struct ISmtpMessage : IDispatch {
    virtual HRESULT get_Body(BSTR* value) = 0;
    virtual HRESULT put_Body(BSTR value) = 0;
    virtual HRESULT get_Filename(BSTR* value) = 0;
    virtual HRESULT put_Filename(BSTR value) = 0;
    virtual HRESULT get_Tag(VARIANT* value) = 0;
    virtual HRESULT put_Tag(VARIANT value) = 0;
    virtual HRESULT get_MailFrom(BSTR* value) = 0;
    virtual HRESULT put_MailFrom(BSTR value) = 0;
    virtual HRESULT get_MailTo(BSTR* value) = 0;
    virtual HRESULT put_MailTo(BSTR value) = 0;
    virtual HRESULT get_FileAppend(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_FileAppend(VARIANT_BOOL value) = 0;
    OVT_INTERFACE_DESTRUCTOR(ISmtpMessage)
};

// The outgoing event interface is dispatch-only: sinks implement IDispatch and
// receive the events through Invoke with these identifiers.
enum SmtpServerEventId : DISPID {
    // Sinks tell events apart by these numbers alone, so they must stay fixed. They don't follow
    // session order: MailStart is 11 but comes before MailReceived, 10.
    DISPID_Connecting = 1,
    DISPID_Command = 2,
    DISPID_Connected = 3,
    DISPID_Disconnected = 4,
    DISPID_StateChange = 5,
    DISPID_VerifyAddress = 6,
    DISPID_ExpandAddress = 7,
    DISPID_MailFrom = 8,
    DISPID_MailTo = 9,
    DISPID_MailReceived = 10,
    DISPID_MailStart = 11,
    DISPID_MailReset = 12,
    DISPID_Authenticate = 13,
};

// CLSIDs select a class for CoCreateInstance, IIDs an interface for QueryInterface. `inline
// constexpr` lets many source files include these definitions without duplicate symbols.
inline constexpr CLSID CLSID_ovtSmtpServer = {
    0x692472f4, 0xb42e, 0x4811, {0xb8, 0x7f, 0xfd, 0x07, 0x48, 0x68, 0x7e, 0x62}};
inline constexpr CLSID CLSID_SmtpMessage = {
    0xdb60f1c6, 0xaf5b, 0x46bd, {0x83, 0x74, 0x0c, 0x86, 0x97, 0xba, 0x7e, 0xb3}};
inline constexpr CLSID CLSID_SmtpUser = {
    0xc6880e42, 0x41d1, 0x459d, {0x88, 0x29, 0xb4, 0x13, 0x6e, 0xca, 0x9a, 0xc5}};
inline constexpr CLSID CLSID_SmtpUsers = {
    0x24251518, 0xd255, 0x459c, {0x8e, 0x50, 0x1f, 0xd5, 0xfe, 0xbd, 0x56, 0x87}};
inline constexpr CLSID CLSID_SmtpServerPropPage_General = {
    0xcb2d5a57, 0xfcbb, 0x4961, {0x95, 0xe4, 0xbd, 0x94, 0x84, 0x75, 0xba, 0x19}};
inline constexpr IID IID_IovtSmtpServer = {
    0xf49ff2bb, 0x3f0b, 0x47b5, {0x91, 0x5f, 0x22, 0x80, 0xbe, 0x81, 0xad, 0xb7}};
inline constexpr IID IID_ISmtpUsers = {
    0x83e3b084, 0x04fc, 0x4b1a, {0xb6, 0x81, 0x0e, 0xa3, 0xc2, 0x0a, 0xf3, 0xe6}};
inline constexpr IID IID_ISmtpUser = {
    0x5cfec907, 0xf4cd, 0x4741, {0x9e, 0xed, 0xb8, 0x9e, 0x5b, 0x95, 0x37, 0x9f}};
inline constexpr IID IID_ISmtpMessage = {
    0x18d76d81, 0xc38f, 0x4eb1, {0x83, 0xe5, 0xe0, 0x49, 0x4b, 0xce, 0xf4, 0x1e}};
inline constexpr IID DIID__IovtSmtpServerEvents = {
    0x6d51702f, 0x3d38, 0x420b, {0xa4, 0xf2, 0x04, 0xcf, 0x83, 0x0d, 0x09, 0x5f}};
inline constexpr GUID LIBID_OVTSMTPSERVERLib = {
    0x9c6b3d18, 0xe04e, 0x4600, {0x94, 0x77, 0xeb, 0x0d, 0xc5, 0x9e, 0x30, 0x23}};
