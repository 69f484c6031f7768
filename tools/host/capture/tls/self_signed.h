// --tls-self-signed: a key and a certificate for localhost (and 127.0.0.1,
// ::1) made with OpenSSL at the start, written to a private directory of
// their own for the component to load, and removed at the end.
#pragma once

#include <string>

namespace ovt::host::capture {

class SelfSignedCertificate {
  public:
    SelfSignedCertificate() = default;
    ~SelfSignedCertificate();
    SelfSignedCertificate(const SelfSignedCertificate&) = delete;
    SelfSignedCertificate& operator=(const SelfSignedCertificate&) = delete;

    // False with the reason in `error`.
    bool Make(std::string* error);

    const std::string& certificateFile() const { return certificateFile_; }
    const std::string& keyFile() const { return keyFile_; }
    const std::string& pem() const { return pem_; }
    const std::string& fingerprint() const { return fingerprint_; }  // SHA-256, AA:BB:...

  private:
    std::string directory_, certificateFile_, keyFile_, pem_, fingerprint_;
};

}  // namespace ovt::host::capture
