// The server's TLS settings and identity: one OpenSSL context made from a
// PEM certificate file (the server's certificate first, then any chain) and a
// PEM private key file. Every TLS connection of a listener is made from it.
//
// Connections take their own reference on the OpenSSL context, so a context
// may be destroyed while connections made from it are still open.
//
// Fixed settings: TLS 1.2 or later; OpenSSL's default cipher suites; session
// tickets on; buffers released while a connection is idle; no renegotiation;
// partial writes, with a retried write allowed to come from another address.
#pragma once

#include <memory>
#include <string>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace ovt::net::tls {

class TlsContext {
  public:
    // Reads both files. On failure returns null and sets `error` to a text that
    // names the file and the reason, e.g. "TLS key file /etc/k.pem: does not
    // match the certificate in /etc/c.pem" (missing or unreadable file, no PEM
    // certificate or key in it, an encrypted key, or a mismatched pair).
    static std::unique_ptr<TlsContext> Load(const std::string& certificateFile,
                                            const std::string& keyFile, std::string& error);

    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    ssl_ctx_st* native() const { return context_; }

  private:
    explicit TlsContext(ssl_ctx_st* context) : context_(context) {}
    ssl_ctx_st* context_;
};

}  // namespace ovt::net::tls
