// The third generation of the component's interfaces: each derives from the
// second, which stays exactly as it was, and adds its members after the
// inherited ones. Objects answer all three identifiers.
#pragma once

#include "ovt/smtp_interfaces2.h"

// The server control: the TLS listener's protocol choices. An empty text
// keeps the component's own default.
struct IovtSmtpServer3 : IovtSmtpServer2 {
    virtual HRESULT get_TlsGroups(BSTR* value) = 0;
    virtual HRESULT put_TlsGroups(BSTR value) = 0;
    virtual HRESULT get_TlsCiphers(BSTR* value) = 0;
    virtual HRESULT put_TlsCiphers(BSTR value) = 0;
    virtual HRESULT get_TlsCipherSuites(BSTR* value) = 0;
    virtual HRESULT put_TlsCipherSuites(BSTR value) = 0;
    virtual HRESULT get_TlsMinVersion(BSTR* value) = 0;
    virtual HRESULT put_TlsMinVersion(BSTR value) = 0;
    // True: a message's file holds exactly its data, without the CR LF the
    // component otherwise writes after it (default false).
    virtual HRESULT get_ExactMessageBytes(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_ExactMessageBytes(VARIANT_BOOL value) = 0;
    // Closes the listener while the connected users go on: no client is
    // accepted any more (those waiting in the listener's backlog, and those
    // whose balancer header has not come, are dropped). Activated stays
    // true until Stop, which also ends the users. Does nothing when not
    // started.
    virtual HRESULT StopAccepting() = 0;
    // Reads TlsCertificateFile and TlsKeyFile again, as Start does: the
    // connections that begin TLS from now on use them, those already
    // secured keep theirs. A file that cannot be used fails with error
    // 30005 (its text names the file and why) and the identity in use
    // stays. With TlsMode TlsNone it reads nothing.
    virtual HRESULT ReloadTls() = 0;
    // True: EHLO offers ENHANCEDSTATUSCODES and every reply of the component
    // but the greeting and the replies to HELO and EHLO carries its
    // class.subject.detail code; a host's Reply is sent as the host gave it
    // (default false).
    virtual HRESULT get_EnhancedStatusCodes(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_EnhancedStatusCodes(VARIANT_BOOL value) = 0;
    // How long a deferred verdict (ISmtpUser3::Defer) is waited for, in
    // milliseconds, before the component answers for the host ("451 4.3.0 ...",
    // or "421 4.3.0 ..." and the close for Connecting); 0: as long as it takes.
    // Default 30000.
    virtual HRESULT get_PendingTimeout(LONG* value) = 0;
    virtual HRESULT put_PendingTimeout(LONG value) = 0;
    // True: the arguments of MAIL and RCPT are read as RFC 5321 gives them
    // (section 4.1.2): a path of its syntax, which the host then sees
    // without the parameters after it, and parameters whose keywords the
    // server offered ("555" for another keyword, "501" for bad syntax); with
    // SmtpUtf8 on, a non-ASCII address in a transaction that did not declare
    // SMTPUTF8 gets "553". False (the default): the host sees the whole
    // argument, parameters included, as before.
    virtual HRESULT get_StrictParameters(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_StrictParameters(VARIANT_BOOL value) = 0;
    // True: EHLO offers DSN; MAIL takes RET and ENVID, RCPT takes NOTIFY and
    // ORCPT (bad syntax gets "501"), and the message shows them (default false).
    virtual HRESULT get_Dsn(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_Dsn(VARIANT_BOOL value) = 0;
    // True: the listener speaks LMTP (RFC 2033): LHLO in place of HELO and
    // EHLO (which are then unknown), and after a message's data one reply
    // for each accepted recipient, in order: the message's, or the one the
    // host set for that recipient (ISmtpMessage3::RecipientReply). Default false.
    virtual HRESULT get_Lmtp(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_Lmtp(VARIANT_BOOL value) = 0;
    // True: EHLO offers CHUNKING and BDAT takes a message in counted chunks
    // (RFC 3030), each chunk's octets written into the message file as they
    // come, without dot handling; the last one ends the message with
    // MailReceived as DATA's end does (default false).
    virtual HRESULT get_Chunking(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_Chunking(VARIANT_BOOL value) = 0;
    // True with Chunking: EHLO offers BINARYMIME too, and MAIL may declare
    // BODY=BINARYMIME, whose data then comes only by BDAT (default false).
    virtual HRESULT get_BinaryMime(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_BinaryMime(VARIANT_BOOL value) = 0;
    OVT_INTERFACE_DESTRUCTOR(IovtSmtpServer3)
};

// One connected client.
struct ISmtpUser3 : ISmtpUser2 {
    // True when the client came through a balancer with a PROXY header whose
    // command is LOCAL (the balancer's own connection, a health check): its
    // Hostname and RemotePort are then the balancer's. False otherwise.
    virtual HRESULT get_ProxyLocal(VARIANT_BOOL* value) = 0;
    // Inside an event that carries a verdict (Connecting, MailFrom, MailTo,
    // Authenticate, VerifyAddress for VRFY and EXPN, MailReceived): the host
    // answers later, with Complete. The event's own answer and a Reply set in
    // it are then ignored; until Complete the client is answered nothing and
    // no further line of it is handled. Fails outside such an event.
    virtual HRESULT Defer() = 0;
    // The deferred verdict: Allow or Deny, and optionally the whole reply as
    // Reply takes it (empty: the component's reply for the verdict). May be
    // called from any thread, once per Defer; fails when no verdict is
    // pending (never deferred, already completed, or the session has ended).
    // AddRef and Release of a user may be called from any thread as well.
    virtual HRESULT Complete(SmtpActions verdict, BSTR reply) = 0;
    OVT_INTERFACE_DESTRUCTOR(ISmtpUser3)
};

// The message.
struct ISmtpMessage3 : ISmtpMessage2 {
    // A descriptor the host opened for writing, set in MailStart: the data is
    // written through it from its current offset and it is never closed by
    // the component (Filename is then not opened). -1 (the default): the
    // component opens Filename as before.
    virtual HRESULT get_FileHandle(LONG* value) = 0;
    virtual HRESULT put_FileHandle(LONG value) = 0;
    // At the end of the data (set before its Command event is raised): the
    // code of the reply the component gives in place of MailReceived when it
    // refuses the message itself, 552 (larger than MaxMessageSize), 554 (a
    // line too long or a NUL byte) or 451 (not every byte reached the file);
    // 0 when the message goes on to MailReceived, and before the end of data.
    virtual HRESULT get_DataError(LONG* value) = 0;
    // What MAIL declared for delivery status notifications (with the
    // server's Dsn): RET, "FULL" or "HDRS", and ENVID, decoded; empty when
    // not given.
    virtual HRESULT get_Ret(BSTR* value) = 0;
    virtual HRESULT get_EnvId(BSTR* value) = 0;
    // What RCPT declared for the recipient at `index` (0 to RecipientCount
    // - 1): NOTIFY, "NEVER" or SUCCESS, FAILURE and DELAY joined by commas,
    // and ORCPT, as "addr-type;address" with the address decoded; empty
    // when not given.
    virtual HRESULT get_Notify(LONG index, BSTR* value) = 0;
    virtual HRESULT get_Orcpt(LONG index, BSTR* value) = 0;
    // Over LMTP, the reply the recipient at `index` gets after the data, as
    // the user's Reply takes one (a code from 200 to 299 or 400 to 599
    // first); set in MailReceived, or before Complete when its verdict was
    // deferred. Empty (the default, and what an empty value sets): the
    // message's reply. Not used over SMTP.
    virtual HRESULT get_RecipientReply(LONG index, BSTR* value) = 0;
    virtual HRESULT put_RecipientReply(LONG index, BSTR value) = 0;
    OVT_INTERFACE_DESTRUCTOR(ISmtpMessage3)
};

inline constexpr IID IID_IovtSmtpServer3 = {
    0x4fd5f193, 0x4535, 0x45d9, {0x92, 0xe8, 0x23, 0x33, 0xab, 0xbc, 0xd8, 0x67}};
inline constexpr IID IID_ISmtpUser3 = {
    0x85f1d653, 0xbfe7, 0x44d7, {0xa0, 0xfc, 0x49, 0xb3, 0x1f, 0xf3, 0xb5, 0x1e}};
inline constexpr IID IID_ISmtpMessage3 = {
    0x067326bb, 0x6f5b, 0x4ec8, {0x8c, 0xcf, 0xbb, 0xbc, 0xd9, 0x01, 0x67, 0x92}};
