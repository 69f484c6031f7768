// Keys and certificates made at test time with OpenSSL, written as PEM.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace ovt::tlstest {

// Builds keys and certificates in memory and turns them into PEM text or files for the TLS tests.
// MakeKey feeds MakeCert, whose result goes through ToPem to a string and then through WriteText
// to disk; WriteIdentity runs that whole path for a self-signed pair. The unique_ptr aliases own
// the OpenSSL objects, while functions that take raw pointers only borrow them. Failures that are
// checked abort the process, so callers get no error to handle.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, CertFree>;

enum class KeyKind { kEcdsaP256, kRsa2048 };

inline Key MakeKey(KeyKind kind) {
    // EVP_EC_gen's macro casts its curve name's const away.
    char curve[] = "P-256";
    EVP_PKEY* k = kind == KeyKind::kEcdsaP256 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve)
                                              : EVP_RSA_gen(2048);
    if (k == nullptr) std::abort();
    return Key(k);
}

inline void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) std::abort();
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `commonName`, valid for a day, signed by
// `issuerKey` as `issuer` (self-signed when both are null).
inline Cert MakeCert(EVP_PKEY* key, const char* commonName, X509* issuer = nullptr,
                     EVP_PKEY* issuerKey = nullptr, bool authority = false) {
    static long serial = 1;
    Cert cert(X509_new());
    // The field counts from zero, so 2 means X.509 version 3, the version that allows the
    // extensions added below.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Starting an hour in the past keeps the certificate valid for a clock that runs slightly
    // behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // When self-signed, the certificate is its own issuer and its subject is copied into the
    // issuer name, so the subject has to be filled in before this point.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    AddExtension(cert.get(), signer, NID_basic_constraints,
                 authority ? "critical,CA:TRUE" : "CA:FALSE");
    if (!authority) AddExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost");
    // Signing comes last because the signature covers all fields set above; a later change would
    // make it invalid.
    if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) {
        std::abort();
    }
    return cert;
}

template <class Write>
std::string ToPem(Write write) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr || write(bio) != 1) std::abort();
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The data pointer leads into the BIO's own buffer, so the text is copied before the BIO is
    // freed.
    std::string text(data, static_cast<size_t>(size));
    BIO_free(bio);
    return text;
}

inline std::string CertPem(X509* cert) {
    return ToPem([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
}

// The key in PKCS#8 form; encrypted with `passphrase` when one is given.
inline std::string KeyPem(EVP_PKEY* key, const char* passphrase = nullptr) {
    return ToPem([&](BIO* b) {
        // With no callback given, OpenSSL takes the last argument as a null-terminated passphrase.
        // A null cipher writes the key unencrypted.
        return PEM_write_bio_PrivateKey(b, key, passphrase ? EVP_aes_256_cbc() : nullptr, nullptr,
                                        0, nullptr, const_cast<char*>(passphrase));
    });
}

inline void WriteText(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size()) std::abort();
    std::fclose(f);
}

inline std::string ReadText(const std::string& path) {
    std::string text;
    // A file that cannot be opened reads as an empty string, not as an abort.
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

// A key and a self-signed certificate for it, in two files under `dir`.
struct Identity {
    std::string certificateFile;
    std::string keyFile;
};

inline Identity WriteIdentity(const std::string& dir, const std::string& name, KeyKind kind) {
    Key key = MakeKey(kind);
    Cert cert = MakeCert(key.get(), "localhost");
    // The name "ec" gives ec-cert.pem and ec-key.pem under `dir`; writing the same name again
    // replaces both files.
    Identity id{dir + "/" + name + "-cert.pem", dir + "/" + name + "-key.pem"};
    WriteText(id.certificateFile, CertPem(cert.get()));
    WriteText(id.keyFile, KeyPem(key.get()));
    return id;
}

}  // namespace ovt::tlstest
