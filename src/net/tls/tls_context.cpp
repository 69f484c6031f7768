#include "net/tls/tls_context.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "net/tls/group_preference.h"
#include "net/tls/tls_errors.h"

namespace ovt::net::tls {

namespace {

// Names the session cache of this component's contexts.
constexpr unsigned char kSessionIdContext[] = "ovtSmtpSrv";

// An OpenSSL object owned alone, freed by its own free function.
template <class T, auto Free>
struct FreedBy {
    void operator()(T* object) const { Free(object); }
};
using BioPtr = std::unique_ptr<BIO, FreedBy<BIO, BIO_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, FreedBy<SSL_CTX, SSL_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, FreedBy<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, FreedBy<EVP_PKEY, EVP_PKEY_free>>;

std::string Describe(const char* what, const std::string& path, const std::string& why) {
    return std::string("TLS ") + what + " file " + path + ": " + why;
}

// The whole file, or nullopt with `error` set.
std::optional<std::string> ReadWhole(const char* what, const std::string& path,
                                     std::string& error) {
    if (path.empty()) {
        error = std::string("TLS ") + what + " file: no file name given";
        return std::nullopt;
    }
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = Describe(what, path, std::string("cannot open: ") + std::strerror(errno));
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    if (failed) {
        error = Describe(what, path, std::string("cannot read: ") + std::strerror(err));
        return std::nullopt;
    }
    return text;
}

BioPtr MemoryBio(const std::string& text) {
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// A key protected by a passphrase cannot be loaded: there is no one to ask.
int NoPassphrase(char*, int, int, void*) {
    return -1;
}

bool LoadCertificates(SSL_CTX* ctx, const std::string& path, const std::string& text,
                      std::string& error) {
    BioPtr bio = MemoryBio(text);
    X509Ptr leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, NoPassphrase, nullptr));
    if (!leaf) {
        error = Describe(
            "certificate", path,
            "holds no PEM certificate (" + TakeOpenSslErrors("no certificate found") + ")");
        return false;
    }
    if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
        error = Describe("certificate", path,
                         "certificate not usable: " + TakeOpenSslErrors("rejected"));
        return false;
    }
    // The rest of the file is the chain, in order.
    for (;;) {
        X509Ptr next(PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
        if (!next) break;
        if (SSL_CTX_add1_chain_cert(ctx, next.get()) != 1) {
            error = Describe("certificate", path,
                             "chain certificate not usable: " + TakeOpenSslErrors("rejected"));
            return false;
        }
    }
    ClearOpenSslErrors();  // the end of the file is queued as "no start line"
    return true;
}

bool LoadKey(SSL_CTX* ctx, const std::string& path, const std::string& text,
             const std::string& certificatePath, std::string& error) {
    if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
        text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos) {
        error = Describe("key", path,
                         "the private key is encrypted; a key without a passphrase is needed");
        return false;
    }
    BioPtr bio = MemoryBio(text);
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
    if (!key) {
        ClearOpenSslErrors();  // OpenSSL's decoders say only "unsupported"
        error = Describe("key", path, "holds no PEM private key");
        return false;
    }
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        ClearOpenSslErrors();
        error = Describe("key", path, "does not match the certificate in " + certificatePath);
        return false;
    }
    return true;
}

// What a text option asks for: the component's default, the system's
// configuration, or the text itself.
const char* Chosen(const std::string& text, const char* fallback) {
    if (text.empty()) return fallback;
    if (text == "system") return nullptr;
    return text.c_str();
}

int ProtocolVersion(const std::string& text) {
    if (text == "1.0") return TLS1_VERSION;
    if (text == "1.1") return TLS1_1_VERSION;
    if (text == "1.3") return TLS1_3_VERSION;
    return TLS1_2_VERSION;
}

bool ApplyOptions(SSL_CTX* ctx, const TlsOptions& options, std::string& error) {
    const auto refused = [&error](const char* what, const std::string& text) {
        error = std::string("TLS ") + what + " \"" + text +
                "\": " + TakeOpenSslErrors("not accepted by OpenSSL");
        return false;
    };
    if (options.minVersion != "" && options.minVersion != "1.0" && options.minVersion != "1.1" &&
        options.minVersion != "1.2" && options.minVersion != "1.3") {
        error = "TLS minimum version \"" + options.minVersion + "\": not one of 1.0 to 1.3";
        return false;
    }
    SSL_CTX_set_min_proto_version(ctx, ProtocolVersion(options.minVersion));
    if (const char* groups = Chosen(options.groups, kDefaultTlsGroups); groups != nullptr) {
        // SSL_CTX_set1_groups_list, without its macro's cast of the const away.
        if (SSL_CTX_ctrl(ctx, SSL_CTRL_SET_GROUPS_LIST, 0, const_cast<char*>(groups)) != 1) {
            return refused("groups", options.groups);
        }
        if (!PreferServerGroups(ctx, groups)) {
            error = "TLS: cannot keep the order of the groups: out of memory";
            return false;
        }
    }
    if (const char* ciphers = Chosen(options.ciphers, kDefaultTlsCiphers);
        ciphers != nullptr && SSL_CTX_set_cipher_list(ctx, ciphers) != 1) {
        return refused("ciphers", options.ciphers);
    }
    if (const char* suites = Chosen(options.cipherSuites, kDefaultTlsCipherSuites);
        suites != nullptr && SSL_CTX_set_ciphersuites(ctx, suites) != 1) {
        return refused("cipher suites", options.cipherSuites);
    }
    return true;
}

void ApplySettings(SSL_CTX* ctx) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
    // Resumption by ticket only: without a cache nothing can be resumed by
    // its session id. One ticket per TLS 1.3 handshake (OpenSSL sends two):
    // a mail client resumes at most one session per connection.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 1);
    // The certificates sent are the file's: no chain is built (and the
    // leaf's signature checked again) at every handshake.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                              SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_NO_AUTO_CHAIN);
    // Whole socket reads: fewer calls, and a read that does not fill the
    // buffer tells the message loop the socket is drained.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_session_id_context(ctx, kSessionIdContext, sizeof kSessionIdContext - 1);
}

}  // namespace

std::unique_ptr<TlsContext> TlsContext::Load(const std::string& certificateFile,
                                             const std::string& keyFile, std::string& error,
                                             const TlsOptions& options) {
    ClearOpenSslErrors();
    std::optional<std::string> certificateText = ReadWhole("certificate", certificateFile, error);
    if (!certificateText) return nullptr;
    std::optional<std::string> keyText = ReadWhole("key", keyFile, error);
    if (!keyText) return nullptr;

    CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        error = "TLS: cannot make a context: " + TakeOpenSslErrors("out of memory");
        return nullptr;
    }
    ApplySettings(ctx.get());
    if (!ApplyOptions(ctx.get(), options, error)) return nullptr;
    if (!LoadCertificates(ctx.get(), certificateFile, *certificateText, error)) return nullptr;
    if (!LoadKey(ctx.get(), keyFile, *keyText, certificateFile, error)) return nullptr;
    error.clear();
    return std::unique_ptr<TlsContext>(new TlsContext(ctx.release()));
}

TlsContext::~TlsContext() {
    SSL_CTX_free(context_);
}

}  // namespace ovt::net::tls
