// The properties of IovtSmtpServer3: the TLS listener's groups, ciphers and
// lowest protocol version. Stored texts that Start hands to the TLS context;
// a list OpenSSL does not take fails Start (error 30005), a version other
// than "1.0" to "1.3" is refused at once. Like the second interface's
// settings they are not saved with the control.
#include <array>

#include "objects/text_fields.h"
#include "server/smtp_server.h"

namespace ovt::server {

namespace {

HRESULT StoreTlsText(std::u16string& field, BSTR value) {
    field = objects::WholeText(value);
    return S_OK;
}

}  // namespace

HRESULT SmtpServer::get_TlsGroups(BSTR* value) {
    return objects::CopyText(extended_.tlsGroups, value);
}
HRESULT SmtpServer::put_TlsGroups(BSTR value) {
    return StoreTlsText(extended_.tlsGroups, value);
}

HRESULT SmtpServer::get_TlsCiphers(BSTR* value) {
    return objects::CopyText(extended_.tlsCiphers, value);
}
HRESULT SmtpServer::put_TlsCiphers(BSTR value) {
    return StoreTlsText(extended_.tlsCiphers, value);
}

HRESULT SmtpServer::get_TlsCipherSuites(BSTR* value) {
    return objects::CopyText(extended_.tlsCipherSuites, value);
}
HRESULT SmtpServer::put_TlsCipherSuites(BSTR value) {
    return StoreTlsText(extended_.tlsCipherSuites, value);
}

HRESULT SmtpServer::get_TlsMinVersion(BSTR* value) {
    return objects::CopyText(extended_.tlsMinVersion, value);
}
HRESULT SmtpServer::put_TlsMinVersion(BSTR value) {
    const std::u16string text = objects::WholeText(value);
    constexpr std::array<const char16_t*, 5> kAllowed = {u"", u"1.0", u"1.1", u"1.2", u"1.3"};
    for (const char16_t* allowed : kAllowed) {
        if (text == allowed) {
            extended_.tlsMinVersion = text;
            return S_OK;
        }
    }
    return E_INVALIDARG;
}

}  // namespace ovt::server
