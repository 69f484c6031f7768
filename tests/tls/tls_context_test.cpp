// Loading the server's certificate and key: every bad file is refused with a
// text that names it and says why; the protocol choices the context is made
// with, by default and as asked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <functional>
#include <string>
#include <vector>

#include "net/tls/tls_context.h"
#include "support/smtp_test_support.h"
#include "tls/test_pki.h"

namespace {

using ovt::net::tls::TlsContext;
using namespace ovt::tlstest;

// Gives each test its own directory holding two separate P-256 identities. Both pairs are valid,
// so the mismatch row can join good's certificate with other's key and fail for that reason alone,
// not because a file is damaged.
class TlsContextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        good = WriteIdentity(dir.path(), "good", KeyKind::kEcdsaP256);
        other = WriteIdentity(dir.path(), "other", KeyKind::kEcdsaP256);
    }
    std::string Write(const std::string& name, const std::string& text) {
        WriteText(dir.File(name), text);
        return dir.File(name);
    }
    ovt::test::TempDir dir;
    Identity good, other;
};

TEST_F(TlsContextTest, LoadsEcdsaRsaAndCombinedFiles) {
    const Identity rsa = WriteIdentity(dir.path(), "rsa", KeyKind::kRsa2048);
    // Puts the key ahead of the certificate and passes the one path for both arguments. The
    // certificate is then not the first PEM block in its file, so Load must look past the private
    // key to find it.
    const std::string combined =
        Write("combined.pem",
              ovt::test::ReadFile(good.keyFile) + ovt::test::ReadFile(good.certificateFile));
    struct Case {
        std::string certificate, key;
    } cases[] = {{good.certificateFile, good.keyFile},
                 {rsa.certificateFile, rsa.keyFile},
                 {combined, combined}};
    for (const Case& c : cases) {
        // Starts with text in the string so that the check below proves Load empties it on
        // success. With an empty start, a Load that never touched it would pass too.
        std::string error = "stale";
        EXPECT_NE(TlsContext::Load(c.certificate, c.key, error), nullptr) << c.certificate;
        EXPECT_EQ(error, "") << c.certificate;
    }
}

TEST_F(TlsContextTest, EachBadFileIsNamedWithItsReason) {
    const std::string missing = dir.File("missing.pem");
    const std::string notPem = Write("garbage.pem", "this is not a certificate\n");
    const std::string empty = Write("empty.pem", "");
    // The first 200 characters keep the BEGIN line but lose the END line, so no complete PEM block
    // is left. The file must be reported like one with no certificate at all.
    const std::string truncated =
        Write("truncated.pem", ovt::test::ReadFile(good.certificateFile).substr(0, 200));
    Key key = MakeKey(KeyKind::kEcdsaP256);
    const std::string encrypted = Write("encrypted.pem", KeyPem(key.get(), "secret"));
    const std::string locked = Write("locked.pem", ovt::test::ReadFile(good.certificateFile));
    // Takes away every permission after the content is written. The certificate inside is a good
    // one, so access is the only thing that can make this row fail.
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);

    struct Case {
        const char* what;
        std::string certificate, key;
        std::string named;  // the file the text must name
        std::string reason;
        // Defaults to false so that only the row depending on file permissions has to set it.
        bool needsUnprivileged = false;
    } cases[] = {
        {"no certificate file", missing, good.keyFile, "TLS certificate file " + missing,
         "No such file or directory"},
        {"no key file", good.certificateFile, missing, "TLS key file " + missing,
         "No such file or directory"},
        {"certificate is a directory", dir.path(), good.keyFile,
         "TLS certificate file " + dir.path(), "Is a directory"},
        {"unreadable certificate", locked, good.keyFile, "TLS certificate file " + locked,
         "Permission denied", true},
        {"certificate not PEM", notPem, good.keyFile, "TLS certificate file " + notPem,
         "holds no PEM certificate"},
        {"empty certificate", empty, good.keyFile, "TLS certificate file " + empty,
         "holds no PEM certificate"},
        {"truncated certificate", truncated, good.keyFile, "TLS certificate file " + truncated,
         "holds no PEM certificate"},
        {"certificate file holds a key", good.keyFile, good.keyFile,
         "TLS certificate file " + good.keyFile, "holds no PEM certificate"},
        {"key not PEM", good.certificateFile, notPem, "TLS key file " + notPem,
         "holds no PEM private key"},
        {"key file holds a certificate", good.certificateFile, good.certificateFile,
         "TLS key file " + good.certificateFile, "holds no PEM private key"},
        {"encrypted key", good.certificateFile, encrypted, "TLS key file " + encrypted,
         "encrypted"},
        {"key of another certificate", good.certificateFile, other.keyFile,
         "TLS key file " + other.keyFile,
         "does not match the certificate in " + good.certificateFile},
        {"no certificate file name", "", good.keyFile, "TLS certificate file",
         "no file name given"},
    };
    for (const Case& c : cases) {
        if (c.needsUnprivileged && geteuid() == 0) continue;  // root reads any file
        std::string error;
        EXPECT_EQ(TlsContext::Load(c.certificate, c.key, error), nullptr) << c.what;
        // rfind with position 0 can match only at the start, so this is a prefix test that yields
        // 0. The added colon makes the name end there: a longer path that merely begins with the
        // expected one does not pass.
        EXPECT_EQ(error.rfind(c.named + ":", 0), 0u) << c.what << ": " << error;
        // The reason may stand anywhere after the prefix, which leaves room for further detail in
        // the text.
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    }
}

// The protocol choices a context was made with, read back from OpenSSL.
struct Choices {
    std::vector<std::string> ciphers;  // TLS 1.3 suites first, as OpenSSL lists them
    int minVersion = 0;
    bool everyCipherIsForwardSecretAead = true;
    bool sessionCache = true;
    size_t tickets = 0;
    bool ticketsOn = false;
    bool serverOrder = false;
};

Choices ChoicesOf(const TlsContext& context) {
    Choices c;
    SSL_CTX* ctx = context.native();
    STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
        const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(list, i);
        c.ciphers.push_back(SSL_CIPHER_get_name(cipher));
        const int kx = SSL_CIPHER_get_kx_nid(cipher);
        if (!SSL_CIPHER_is_aead(cipher) || (kx != NID_kx_ecdhe && kx != NID_kx_any))
            c.everyCipherIsForwardSecretAead = false;
    }
    c.minVersion = static_cast<int>(SSL_CTX_get_min_proto_version(ctx));
    c.sessionCache = SSL_CTX_get_session_cache_mode(ctx) != SSL_SESS_CACHE_OFF;
    c.tickets = SSL_CTX_get_num_tickets(ctx);
    c.ticketsOn = (SSL_CTX_get_options(ctx) & SSL_OP_NO_TICKET) == 0;
    c.serverOrder = (SSL_CTX_get_options(ctx) & SSL_OP_CIPHER_SERVER_PREFERENCE) != 0;
    return c;
}

TEST_F(TlsContextTest, DefaultsAreForwardSecretAeadSuitesAndTicketsOnly) {
    std::string error;
    const auto context = TlsContext::Load(good.certificateFile, good.keyFile, error);
    ASSERT_NE(context, nullptr) << error;
    const Choices c = ChoicesOf(*context);
    EXPECT_EQ(c.ciphers, (std::vector<std::string>{
                             "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256",
                             "TLS_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256",
                             "ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
                             "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-ECDSA-CHACHA20-POLY1305",
                             "ECDHE-RSA-CHACHA20-POLY1305"}));
    EXPECT_TRUE(c.everyCipherIsForwardSecretAead);
    EXPECT_EQ(c.minVersion, TLS1_2_VERSION);
    EXPECT_FALSE(c.sessionCache) << "no resumption by session id";
    EXPECT_TRUE(c.ticketsOn);
    EXPECT_EQ(c.tickets, 1u);
    EXPECT_TRUE(c.serverOrder);
}

TEST_F(TlsContextTest, OptionsReplaceTheDefaultsAndBadOnesAreNamed) {
    using ovt::net::tls::TlsOptions;
    {
        std::string error;
        const auto context = TlsContext::Load(
            good.certificateFile, good.keyFile, error,
            TlsOptions{"P-384:X25519", "ECDHE-ECDSA-AES128-SHA", "TLS_AES_128_GCM_SHA256", "1.3"});
        ASSERT_NE(context, nullptr) << error;
        const Choices c = ChoicesOf(*context);
        EXPECT_EQ(c.ciphers,
                  (std::vector<std::string>{"TLS_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-SHA"}));
        EXPECT_EQ(c.minVersion, TLS1_3_VERSION);
    }
    {
        // "system": what the system's OpenSSL configuration gives, which here
        // is more than the default set.
        std::string error;
        const auto context = TlsContext::Load(good.certificateFile, good.keyFile, error,
                                              TlsOptions{"system", "system", "system", "1.0"});
        ASSERT_NE(context, nullptr) << error;
        const Choices c = ChoicesOf(*context);
        EXPECT_FALSE(c.everyCipherIsForwardSecretAead);
        EXPECT_EQ(c.minVersion, TLS1_VERSION);
    }
    const struct {
        TlsOptions options;
        const char* named;
    } bad[] = {
        {{"P-999", "", "", ""}, "TLS groups \"P-999\": "},
        {{"", "NO-SUCH-CIPHER", "", ""}, "TLS ciphers \"NO-SUCH-CIPHER\": "},
        {{"", "", "TLS_NO_SUCH_SUITE", ""}, "TLS cipher suites \"TLS_NO_SUCH_SUITE\": "},
        {{"", "", "", "2.0"}, "TLS minimum version \"2.0\": "},
    };
    for (const auto& b : bad) {
        std::string error;
        EXPECT_EQ(TlsContext::Load(good.certificateFile, good.keyFile, error, b.options), nullptr)
            << b.named;
        EXPECT_EQ(error.rfind(b.named, 0), 0u) << error;
    }
}

}  // namespace
