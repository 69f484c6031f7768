// The members of ISmtpUser2: the transport the user arrived on, its session
// identifier, and the reply a host sets for the command being handled.
#include "objects/smtp_user.h"

#include "ovt/text.h"
#include "smtp/text_conversions.h"

#include "objects/scalar_fields.h"
#include "objects/text_fields.h"

namespace ovt::objects {

// Builds the code digit by digit: "250 OK" gives 2, 25, 250 and passes, while "199" and "600" fall
// outside the range. Whatever follows the third character is not examined.
bool IsValidHostReply(const char16_t* text, size_t length) {
    if (text == nullptr || length < 3) return false;
    int code = 0;
    for (size_t i = 0; i < 3; ++i) {
        if (text[i] < u'0' || text[i] > u'9') return false;
        code = code * 10 + (text[i] - u'0');
    }
    return code >= 200 && code <= 599;
}

HRESULT SmtpUser::get_Secure(VARIANT_BOOL* value) {
    return CopyFlag(session_.secure(), value);
}

HRESULT SmtpUser::get_TlsProtocol(BSTR* value) {
    return CopyText(session_.tls_protocol(), value);
}

HRESULT SmtpUser::get_TlsCipher(BSTR* value) {
    return CopyText(session_.tls_cipher(), value);
}

HRESULT SmtpUser::put_Reply(BSTR value) {
    const size_t length = SysStringLen(value);
    if (!IsValidHostReply(value, length)) return E_INVALIDARG;
    // Into the session's slot, as the bytes it is sent as.
    session_.SetHostReply(smtp::HostTextToBytes(std::u16string(value, length)));
    return S_OK;
}

std::optional<std::u16string> SmtpUser::take_reply() {
    const std::unique_ptr<std::string> reply = session_.TakeHostReply();
    if (!reply) return std::nullopt;
    return NarrowToWide(*reply);
}

HRESULT SmtpUser::get_RemotePort(LONG* value) {
    return CopyValue(connectionInfo_.remotePort, value);
}

HRESULT SmtpUser::get_SessionId(BSTR* value) {
    return CopyText(connectionInfo_.sessionId, value);
}

HRESULT SmtpUser::get_ProxyLocal(VARIANT_BOOL* value) {
    return CopyFlag(connectionInfo_.proxyLocal, value);
}

}  // namespace ovt::objects
