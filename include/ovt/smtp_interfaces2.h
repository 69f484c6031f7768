// The second generation of the component's interfaces: each derives from the
// interface it extends, which stays exactly as it was, and adds its members
// after the inherited ones. Objects answer both identifiers.
#pragma once

#include "ovt/smtp_interfaces.h"

enum SmtpTlsModes : int32_t {
    TlsNone = 0,
    TlsStartTls = 1,
    TlsImplicit = 2,
};

// The server control: transport security, limits and the listener's options.
// Limits are counts, bytes, milliseconds or seconds; 0 means no limit and a
// negative value is refused with E_INVALIDARG.
struct IovtSmtpServer2 : IovtSmtpServer {
    virtual HRESULT get_TlsMode(SmtpTlsModes* value) = 0;
    virtual HRESULT put_TlsMode(SmtpTlsModes value) = 0;
    virtual HRESULT get_TlsCertificateFile(BSTR* value) = 0;
    virtual HRESULT put_TlsCertificateFile(BSTR value) = 0;
    virtual HRESULT get_TlsKeyFile(BSTR* value) = 0;
    virtual HRESULT put_TlsKeyFile(BSTR value) = 0;
    virtual HRESULT get_TlsRequired(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_TlsRequired(VARIANT_BOOL value) = 0;
    virtual HRESULT get_AllowInsecureAuth(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_AllowInsecureAuth(VARIANT_BOOL value) = 0;
    virtual HRESULT get_MaxMessageSize(LONG* value) = 0;
    virtual HRESULT put_MaxMessageSize(LONG value) = 0;
    virtual HRESULT get_MaxRecipients(LONG* value) = 0;
    virtual HRESULT put_MaxRecipients(LONG value) = 0;
    virtual HRESULT get_MaxConnections(LONG* value) = 0;
    virtual HRESULT put_MaxConnections(LONG value) = 0;
    virtual HRESULT get_MaxConnectionsPerAddress(LONG* value) = 0;
    virtual HRESULT put_MaxConnectionsPerAddress(LONG value) = 0;
    virtual HRESULT get_MaxAuthFailures(LONG* value) = 0;
    virtual HRESULT put_MaxAuthFailures(LONG value) = 0;
    virtual HRESULT get_AuthFailureDelay(LONG* value) = 0;
    virtual HRESULT put_AuthFailureDelay(LONG value) = 0;
    virtual HRESULT get_MaxErrors(LONG* value) = 0;
    virtual HRESULT put_MaxErrors(LONG value) = 0;
    virtual HRESULT get_MaxSessionTime(LONG* value) = 0;
    virtual HRESULT put_MaxSessionTime(LONG value) = 0;
    virtual HRESULT get_SmtpUtf8(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_SmtpUtf8(VARIANT_BOOL value) = 0;
    virtual HRESULT get_AuthOptional(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_AuthOptional(VARIANT_BOOL value) = 0;
    virtual HRESULT get_ReusePort(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_ReusePort(VARIANT_BOOL value) = 0;
    virtual HRESULT get_ProxyProtocol(LONG* value) = 0;
    virtual HRESULT put_ProxyProtocol(LONG value) = 0;
    virtual HRESULT get_ProxyTrustedNetworks(BSTR* value) = 0;
    virtual HRESULT put_ProxyTrustedNetworks(BSTR value) = 0;
    OVT_INTERFACE_DESTRUCTOR(IovtSmtpServer2)
};

// One connected client: its transport, its identity in logs, and the reply
// the host wants sent for the command being handled.
struct ISmtpUser2 : ISmtpUser {
    virtual HRESULT get_Secure(VARIANT_BOOL* value) = 0;
    virtual HRESULT get_TlsProtocol(BSTR* value) = 0;
    virtual HRESULT get_TlsCipher(BSTR* value) = 0;
    virtual HRESULT put_Reply(BSTR value) = 0;
    virtual HRESULT get_RemotePort(LONG* value) = 0;
    virtual HRESULT get_SessionId(BSTR* value) = 0;
    OVT_INTERFACE_DESTRUCTOR(ISmtpUser2)
};

// The message: every accepted recipient, its size and its SMTPUTF8 flag.
struct ISmtpMessage2 : ISmtpMessage {
    virtual HRESULT get_RecipientCount(LONG* value) = 0;
    virtual HRESULT get_Recipient(LONG index, BSTR* value) = 0;
    virtual HRESULT get_Size(LONG* value) = 0;
    virtual HRESULT get_SmtpUtf8(VARIANT_BOOL* value) = 0;
    OVT_INTERFACE_DESTRUCTOR(ISmtpMessage2)
};

inline constexpr IID IID_IovtSmtpServer2 = {
    0xe7c0e554, 0x4fd2, 0x4b6b, {0xad, 0x29, 0xc4, 0x2f, 0x7d, 0x26, 0x75, 0x59}};
inline constexpr IID IID_ISmtpUser2 = {
    0x808c5164, 0x5978, 0x4bd8, {0xaf, 0xc5, 0xfb, 0x47, 0xcb, 0xf8, 0x14, 0xd8}};
inline constexpr IID IID_ISmtpMessage2 = {
    0xd178567b, 0xa2b3, 0x404b, {0x9d, 0x64, 0x51, 0xa0, 0x26, 0x3e, 0x0e, 0x31}};
