// The settings of the server's second and third interfaces that the server
// reads itself: transport security, connection limits and listener options
// (those its sessions read are in the sessions' block, smtp/session_settings.h).
// They live only as long as the server and are not part of its saved
// property record.
#pragma once

#include <string>

#include "ovt/smtp_interfaces2.h"

namespace ovt::server {

struct ExtendedSettings {
    SmtpTlsModes tlsMode = TlsNone;
    std::u16string tlsCertificateFile;
    std::u16string tlsKeyFile;
    // 0 means no limit for each of these.
    LONG maxConnections = 0;            // sessions at once
    LONG maxConnectionsPerAddress = 0;  // sessions at once from one client address
    bool reusePort = false;
    LONG proxyProtocol = 0;  // 0 off, 1 a PROXY header is required
    std::u16string proxyTrustedNetworks;
    // IovtSmtpServer3: the TLS listener's protocol choices, read at Start.
    // Empty keeps the component's default.
    std::u16string tlsGroups;
    std::u16string tlsCiphers;       // OpenSSL's cipher list, TLS 1.2 and below
    std::u16string tlsCipherSuites;  // TLS 1.3
    std::u16string tlsMinVersion;    // "1.0" to "1.3"
};

}  // namespace ovt::server
