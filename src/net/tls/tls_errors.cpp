#include "net/tls/tls_errors.h"

#include <openssl/err.h>

namespace ovt::net::tls {

std::string TakeOpenSslErrors(const char* fallback) {
    std::string text;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        const char* reason = ERR_reason_error_string(code);
        std::string part;
        if (reason != nullptr) {
            part = reason;
        } else {
            char buffer[256];
            ERR_error_string_n(code, buffer, sizeof buffer);
            part = buffer;
        }
        if (text.find(part) != std::string::npos) continue;  // the same reason from several layers
        if (!text.empty()) text += "; ";
        text += part;
    }
    return text.empty() ? std::string(fallback) : text;
}

void ClearOpenSslErrors() {
    ERR_clear_error();
}

}  // namespace ovt::net::tls
