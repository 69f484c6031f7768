// The server's order of key exchange groups in TLS 1.3 as well.
//
// In TLS 1.2 the server picks the group. In TLS 1.3 the client sends a key
// share for the group it likes best, and OpenSSL 3.0 takes any share in a
// group the server allows, whatever the server's order: a client configured
// for P-384 first then costs the server a P-384 key exchange (about twenty
// times an X25519 one in OpenSSL 3.0) although it supports X25519 too. Go's
// server, and OpenSSL from 3.5 on, answer such a client with a
// HelloRetryRequest for the server's choice. This does the same: at the
// ClientHello, the first group of the server's list that the client supports
// is the connection's only group when the client sent no share for it, and
// OpenSSL then asks for that share.
#pragma once

#include <string>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace ovt::net::tls {

// Makes `context` prefer the groups of `groups` (an OpenSSL group list) in
// that order in TLS 1.3. A list with a name this does not know (anything but
// the NIST curves P-256, P-384, P-521, X25519, X448 and the ffdhe groups)
// leaves OpenSSL's own choice. False when out of memory.
bool PreferServerGroups(ssl_ctx_st* context, const std::string& groups);

}  // namespace ovt::net::tls
