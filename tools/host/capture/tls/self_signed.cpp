// Making the self-signed certificate with OpenSSL 3.
#include "capture/tls/self_signed.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace ovt::host::capture {
namespace {

template <typename T, void (*Free)(T*)>
using Held = std::unique_ptr<T, std::integral_constant<decltype(Free), Free>>;

bool AddExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

bool WritePrivateFile(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(size));
}

}  // namespace

SelfSignedCertificate::~SelfSignedCertificate() {
    if (!keyFile_.empty()) unlink(keyFile_.c_str());
    if (!certificateFile_.empty()) unlink(certificateFile_.c_str());
    if (!directory_.empty()) rmdir(directory_.c_str());
}

bool SelfSignedCertificate::Make(std::string* error) {
    const auto fail = [&](const char* what) {
        *error = std::string("--tls-self-signed: cannot ") + what;
        return false;
    };
    // EVP_EC_gen, without its macro's cast of the curve name's const away.
    char curve[] = "P-256";
    Held<EVP_PKEY, EVP_PKEY_free> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
    Held<X509, X509_free> cert(X509_new());
    if (!key || !cert) return fail("make a key");
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    Held<BIGNUM, BN_free> number(BN_bin2bn(serial, sizeof serial, nullptr));
    BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get()));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("ovt-smtpd self-signed"), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), name);
    if (!AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") ||
        !AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature") ||
        !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
        X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
        return fail("sign the certificate");
    }
    Held<BIO, BIO_free_all> certText(BIO_new(BIO_s_mem()));
    Held<BIO, BIO_free_all> keyText(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_X509(certText.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(keyText.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1) {
        return fail("write the certificate");
    }
    pem_ = BioText(certText.get());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(cert.get(), EVP_sha256(), digest, &length);
    for (unsigned int i = 0; i < length; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : ":%02X", digest[i]);
        fingerprint_ += hex;
    }
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ovt-smtpd-tls-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return fail("make a directory for the files");
    directory_ = pattern;
    const std::string keyPath = directory_ + "/key.pem";
    const std::string certPath = directory_ + "/cert.pem";
    if (!WritePrivateFile(keyPath, BioText(keyText.get()))) return fail("write the key");
    keyFile_ = keyPath;
    if (!WritePrivateFile(certPath, pem_)) return fail("write the certificate");
    certificateFile_ = certPath;
    return true;
}

}  // namespace ovt::host::capture
