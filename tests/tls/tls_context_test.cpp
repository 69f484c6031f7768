// Loading the server's certificate and key: every bad file is refused with a
// text that names it and says why.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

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

}  // namespace
