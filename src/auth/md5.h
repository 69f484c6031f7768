// The MD5 message digest (RFC 1321).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovt::auth {

constexpr size_t kMd5DigestSize = 16;
constexpr size_t kMd5BlockSize = 64;

// Start a context, add bytes with any number of Update calls of any lengths,
// then Finish. Finish wipes the context to zero; a further digest needs a new
// context.
class Md5 {
  public:
    Md5();
    void Update(const void* data, size_t count);
    // The digest is the four chaining words, each least significant byte first.
    void Finish(uint8_t digest[kMd5DigestSize]);

  private:
    void Transform(const uint8_t block[kMd5BlockSize]);

    uint32_t state_[4];
    uint32_t bitCount_[2];  // count of message bits, low word first
    uint8_t buffer_[kMd5BlockSize];
};

}  // namespace ovt::auth
