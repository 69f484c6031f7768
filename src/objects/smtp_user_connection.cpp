// The members of ISmtpUser2: the transport the user arrived on, its session
// identifier, and the reply a host sets for the command being handled.
#include "objects/smtp_user.h"

#include "objects/scalar_fields.h"
#include "objects/text_fields.h"

namespace ovt::objects {

namespace {

const std::u16string kNone;  // what a connection without TLS reports

}  // namespace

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
    return CopyFlag(connectionInfo_.secure, value);
}

HRESULT SmtpUser::get_TlsProtocol(BSTR* value) {
    const auto& tls = connectionInfo_.tls;
    return CopyText(tls ? tls->protocol : kNone, value);
}

HRESULT SmtpUser::get_TlsCipher(BSTR* value) {
    const auto& tls = connectionInfo_.tls;
    return CopyText(tls ? tls->cipher : kNone, value);
}

HRESULT SmtpUser::put_Reply(BSTR value) {
    const size_t length = SysStringLen(value);
    if (!IsValidHostReply(value, length)) return E_INVALIDARG;
    connectionInfo_.reply = std::make_unique<std::u16string>(value, length);
    return S_OK;
}

HRESULT SmtpUser::get_RemotePort(LONG* value) {
    return CopyValue(connectionInfo_.remotePort, value);
}

HRESULT SmtpUser::get_SessionId(BSTR* value) {
    return CopyText(connectionInfo_.sessionId, value);
}

}  // namespace ovt::objects
