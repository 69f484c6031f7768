// The server's TLS settings and identity: one OpenSSL context made from a
// PEM certificate file (the server's certificate first, then any chain) and a
// PEM private key file. Every TLS connection of a listener is made from it.
//
// Connections take their own reference on the OpenSSL context, so a context
// may be destroyed while connections made from it are still open.
//
// Defaults (each of the first four can be chosen otherwise, see TlsOptions):
// TLS 1.2 or later; in TLS 1.2 only forward-secret AEAD suites (ECDHE with
// AES-GCM or ChaCha20-Poly1305), the server's order first; OpenSSL's three
// TLS 1.3 suites; the groups X25519, P-256, P-384 in that order. Resumption
// by session ticket only (no session cache, so no resumption by session id),
// one ticket per TLS 1.3 handshake. Fixed: buffers released while a
// connection is idle; no renegotiation; partial writes, with a retried write
// allowed to come from another address.
#pragma once

#include <memory>
#include <string>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace ovt::net::tls {

// The protocol choices of a context. An empty text keeps the default above;
// "system" keeps what the system's OpenSSL configuration says (groups,
// ciphers and TLS 1.3 suites).
struct TlsOptions {
    std::string groups;        // OpenSSL's group list, e.g. "X25519:P-256"
    std::string ciphers;       // OpenSSL's cipher list for TLS 1.2 and below
    std::string cipherSuites;  // TLS 1.3 suites, e.g. "TLS_AES_128_GCM_SHA256"
    std::string minVersion;    // "1.0", "1.1", "1.2" or "1.3"
};

inline constexpr const char* kDefaultTlsGroups = "X25519:P-256:P-384";
inline constexpr const char* kDefaultTlsCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr const char* kDefaultTlsCipherSuites =
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";

class TlsContext {
  public:
    // Reads both files. On failure returns null and sets `error` to a text that
    // names the file and the reason, e.g. "TLS key file /etc/k.pem: does not
    // match the certificate in /etc/c.pem" (missing or unreadable file, no PEM
    // certificate or key in it, an encrypted key, or a mismatched pair), or
    // the option OpenSSL did not take, e.g. "TLS groups \"P-999\": ...".
    static std::unique_ptr<TlsContext> Load(const std::string& certificateFile,
                                            const std::string& keyFile, std::string& error,
                                            const TlsOptions& options = TlsOptions());

    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    ssl_ctx_st* native() const { return context_; }

  private:
    explicit TlsContext(ssl_ctx_st* context) : context_(context) {}
    ssl_ctx_st* context_;
};

}  // namespace ovt::net::tls
