// The properties of IovtSmtpServer2. Each is a stored value that the sessions
// (in their settings block) and Start read when they need it; a write takes effect at the next
// use, like the first interface's settings. These settings are not saved with
// the control, so a write neither marks it dirty nor notifies property sinks.
#include "server/smtp_server.h"

#include <algorithm>
#include <initializer_list>

#include "objects/scalar_fields.h"
#include "objects/text_fields.h"

namespace ovt::server {

namespace {

using objects::CopyFlag;
using objects::CopyText;
using objects::CopyValue;

// Any nonzero value counts as true, so a caller passing 1 gets the same setting as one passing
// VARIANT_TRUE, which is -1.
HRESULT StoreBool(bool& field, VARIANT_BOOL value) {
    field = value != 0;
    return S_OK;
}

// The text is stored without a check, so a wrong file name or network list still returns S_OK
// here.
HRESULT StoreTextSetting(std::u16string& field, BSTR value) {
    field = objects::WholeText(value);
    return S_OK;
}

// A setting of a few allowed values; any other is refused.
template <class T>
HRESULT StoreOneOf(T& field, T value, std::initializer_list<T> allowed) {
    // The check comes before the store, so a refused value leaves the old one in force. With {0,
    // 1} allowed, writing 2 returns E_INVALIDARG and the field keeps its 0 or 1.
    if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) return E_INVALIDARG;
    field = value;
    return S_OK;
}

// A limit: 0 is none, a negative value is refused.
HRESULT StoreLimit(LONG& field, LONG value) {
    // Writing -1 over a limit of 50 returns E_INVALIDARG and the limit stays 50; writing 0 removes
    // it.
    if (value < 0) return E_INVALIDARG;
    field = value;
    return S_OK;
}

}  // namespace

HRESULT SmtpServer::get_TlsMode(SmtpTlsModes* value) {
    return CopyValue(extended_.tlsMode, value);
}
// New clients meet the new mode at once: AdmitClient reads it to choose between a plain 421 and a
// bare close, and Welcome to start implicit TLS. A client whose verdict is deferred gets the mode
// in force when the verdict comes.
HRESULT SmtpServer::put_TlsMode(SmtpTlsModes value) {
    const HRESULT hr = StoreOneOf(extended_.tlsMode, value, {TlsNone, TlsStartTls, TlsImplicit});
    // Runs after the store so that it sees the new mode. It also runs when the value was refused,
    // with the old mode still in place; hr is kept so that the caller learns of the refusal.
    PublishTlsContext();
    return hr;
}

HRESULT SmtpServer::get_TlsCertificateFile(BSTR* value) {
    return CopyText(extended_.tlsCertificateFile, value);
}
// Stores the name only: no file is opened, and unlike put_TlsMode this does not call
// PublishTlsContext. The same holds for the key file.
HRESULT SmtpServer::put_TlsCertificateFile(BSTR value) {
    return StoreTextSetting(extended_.tlsCertificateFile, value);
}

HRESULT SmtpServer::get_TlsKeyFile(BSTR* value) {
    return CopyText(extended_.tlsKeyFile, value);
}
HRESULT SmtpServer::put_TlsKeyFile(BSTR value) {
    return StoreTextSetting(extended_.tlsKeyFile, value);
}

HRESULT SmtpServer::get_TlsRequired(VARIANT_BOOL* value) {
    return CopyFlag(settings_->tlsRequired, value);
}
// Goes to settings_, the block the sessions read, and not to extended_, which holds what the
// server reads itself. A new setting belongs in the block of its reader.
HRESULT SmtpServer::put_TlsRequired(VARIANT_BOOL value) {
    return StoreBool(settings_->tlsRequired, value);
}

HRESULT SmtpServer::get_AllowInsecureAuth(VARIANT_BOOL* value) {
    return CopyFlag(settings_->allowInsecureAuth, value);
}
HRESULT SmtpServer::put_AllowInsecureAuth(VARIANT_BOOL value) {
    return StoreBool(settings_->allowInsecureAuth, value);
}

HRESULT SmtpServer::get_MaxMessageSize(LONG* value) {
    return CopyValue(settings_->maxMessageSize, value);
}
// LONG has 32 bits on Windows, so the largest limit that can be set is 2,147,483,647 bytes.
HRESULT SmtpServer::put_MaxMessageSize(LONG value) {
    return StoreLimit(settings_->maxMessageSize, value);
}

HRESULT SmtpServer::get_MaxRecipients(LONG* value) {
    return CopyValue(settings_->maxRecipients, value);
}
HRESULT SmtpServer::put_MaxRecipients(LONG value) {
    return StoreLimit(settings_->maxRecipients, value);
}

HRESULT SmtpServer::get_MaxConnections(LONG* value) {
    return CopyValue(extended_.maxConnections, value);
}
// AdmitClient compares the limit with the users already listed: with 2 set and 2 listed, the third
// client is turned away with 421. Lowering it closes nobody. Users awaiting a deferred verdict are
// listed and count; connections still waiting for their PROXY header do not.
HRESULT SmtpServer::put_MaxConnections(LONG value) {
    return StoreLimit(extended_.maxConnections, value);
}

HRESULT SmtpServer::get_MaxConnectionsPerAddress(LONG* value) {
    return CopyValue(extended_.maxConnectionsPerAddress, value);
}
// With ProxyProtocol on, the address counted is the one the header gives, so clients behind one
// balancer are counted apart.
HRESULT SmtpServer::put_MaxConnectionsPerAddress(LONG value) {
    return StoreLimit(extended_.maxConnectionsPerAddress, value);
}

HRESULT SmtpServer::get_MaxAuthFailures(LONG* value) {
    return CopyValue(settings_->maxAuthFailures, value);
}
HRESULT SmtpServer::put_MaxAuthFailures(LONG value) {
    return StoreLimit(settings_->maxAuthFailures, value);
}

HRESULT SmtpServer::get_AuthFailureDelay(LONG* value) {
    return CopyValue(settings_->authFailureDelayMs, value);
}
// In milliseconds; 0 means no delay.
HRESULT SmtpServer::put_AuthFailureDelay(LONG value) {
    return StoreLimit(settings_->authFailureDelayMs, value);
}

HRESULT SmtpServer::get_MaxErrors(LONG* value) {
    return CopyValue(settings_->maxErrors, value);
}
HRESULT SmtpServer::put_MaxErrors(LONG value) {
    return StoreLimit(settings_->maxErrors, value);
}

HRESULT SmtpServer::get_MaxSessionTime(LONG* value) {
    return CopyValue(settings_->maxSessionSeconds, value);
}
// In seconds, unlike AuthFailureDelay and PendingTimeout: 90 is a minute and a half.
HRESULT SmtpServer::put_MaxSessionTime(LONG value) {
    return StoreLimit(settings_->maxSessionSeconds, value);
}

HRESULT SmtpServer::get_SmtpUtf8(VARIANT_BOOL* value) {
    return CopyFlag(settings_->smtpUtf8, value);
}
HRESULT SmtpServer::put_SmtpUtf8(VARIANT_BOOL value) {
    return StoreBool(settings_->smtpUtf8, value);
}

HRESULT SmtpServer::get_AuthOptional(VARIANT_BOOL* value) {
    return CopyFlag(settings_->authOptional, value);
}
HRESULT SmtpServer::put_AuthOptional(VARIANT_BOOL value) {
    return StoreBool(settings_->authOptional, value);
}

HRESULT SmtpServer::get_ExactMessageBytes(VARIANT_BOOL* value) {
    return CopyFlag(settings_->exactMessageBytes, value);
}
HRESULT SmtpServer::put_ExactMessageBytes(VARIANT_BOOL value) {
    return StoreBool(settings_->exactMessageBytes, value);
}

HRESULT SmtpServer::get_EnhancedStatusCodes(VARIANT_BOOL* value) {
    return CopyFlag(settings_->enhancedStatusCodes, value);
}
// Read outside the sessions too: AdmitClient puts "4.7.0 " into its "Too many connections" reply
// when this is on.
HRESULT SmtpServer::put_EnhancedStatusCodes(VARIANT_BOOL value) {
    return StoreBool(settings_->enhancedStatusCodes, value);
}
HRESULT SmtpServer::get_PendingTimeout(LONG* value) {
    return CopyValue(settings_->pendingTimeoutMs, value);
}
// In milliseconds. When a verdict deferred in Connecting runs out of time, AdmitDeferred refuses
// the client with 421.
HRESULT SmtpServer::put_PendingTimeout(LONG value) {
    return StoreLimit(settings_->pendingTimeoutMs, value);
}

HRESULT SmtpServer::get_StrictParameters(VARIANT_BOOL* value) {
    return CopyFlag(settings_->strictParameters, value);
}
HRESULT SmtpServer::put_StrictParameters(VARIANT_BOOL value) {
    return StoreBool(settings_->strictParameters, value);
}

HRESULT SmtpServer::get_Dsn(VARIANT_BOOL* value) {
    return CopyFlag(settings_->dsn, value);
}
HRESULT SmtpServer::put_Dsn(VARIANT_BOOL value) {
    return StoreBool(settings_->dsn, value);
}

HRESULT SmtpServer::get_Lmtp(VARIANT_BOOL* value) {
    return CopyFlag(settings_->lmtp, value);
}
HRESULT SmtpServer::put_Lmtp(VARIANT_BOOL value) {
    return StoreBool(settings_->lmtp, value);
}

HRESULT SmtpServer::get_Chunking(VARIANT_BOOL* value) {
    return CopyFlag(settings_->chunking, value);
}
HRESULT SmtpServer::put_Chunking(VARIANT_BOOL value) {
    return StoreBool(settings_->chunking, value);
}

HRESULT SmtpServer::get_BinaryMime(VARIANT_BOOL* value) {
    return CopyFlag(settings_->binaryMime, value);
}
HRESULT SmtpServer::put_BinaryMime(VARIANT_BOOL value) {
    return StoreBool(settings_->binaryMime, value);
}

HRESULT SmtpServer::get_ReusePort(VARIANT_BOOL* value) {
    return CopyFlag(extended_.reusePort, value);
}
// Only stored: a listener that is already open is not touched.
HRESULT SmtpServer::put_ReusePort(VARIANT_BOOL value) {
    return StoreBool(extended_.reusePort, value);
}

HRESULT SmtpServer::get_ProxyProtocol(LONG* value) {
    return CopyValue(extended_.proxyProtocol, value);
}
// AcceptedClient looks at the value for each client it takes, so a change applies from the next
// one on; connections already waiting for a header go on waiting.
HRESULT SmtpServer::put_ProxyProtocol(LONG value) {
    // LONG is named because the list {0, 1} would be deduced as int, which conflicts with the LONG
    // field and fails to compile.
    return StoreOneOf<LONG>(extended_.proxyProtocol, value, {0, 1});
}

HRESULT SmtpServer::get_ProxyTrustedNetworks(BSTR* value) {
    return CopyText(extended_.proxyTrustedNetworks, value);
}
// Keeps the text only. The check on a new client's address asks proxyTrusted_, which this write
// leaves as it was.
HRESULT SmtpServer::put_ProxyTrustedNetworks(BSTR value) {
    return StoreTextSetting(extended_.proxyTrustedNetworks, value);
}

}  // namespace ovt::server
