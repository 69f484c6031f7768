#include "auth/cram_md5.h"

#include <string.h>

#include <cstdint>
#include <cstring>

#include "auth/base64.h"
#include "auth/hmac_md5.h"

namespace ovt::auth {
namespace {

constexpr size_t kAnswerArea = 8192;
constexpr size_t kAnswerCapacity = 8190;

// The encoder reads at most the groups whose characters fit the capacity,
// and fails on the next one. A line area longer than those groups plus one
// more byte therefore gives the same answer as the whole line would, however
// long the user name is.
constexpr size_t kLineArea = 8192;
static_assert(kLineArea > (kAnswerCapacity - 1) / 4 * 3, "line area must exceed the encoded part");

// Appends bytes to a fixed area, dropping what does not fit.
class LineWriter {
  public:
    LineWriter(uint8_t* area, size_t capacity) : area_(area), capacity_(capacity) {}
    void Append(const void* bytes, size_t count) {
        const size_t room = capacity_ - length_;
        const size_t take = count < room ? count : room;
        if (take != 0) std::memcpy(area_ + length_, bytes, take);
        length_ += take;
    }
    size_t length() const { return length_; }

  private:
    uint8_t* area_;
    size_t capacity_;
    size_t length_ = 0;
};

}  // namespace

std::string CramMd5Answer(std::string_view username, std::string_view password,
                          std::string_view challenge) {
    uint8_t digest[kMd5DigestSize];
    HmacMd5(reinterpret_cast<const uint8_t*>(challenge.data()), challenge.size(),
            reinterpret_cast<const uint8_t*>(password.data()), password.size(), digest);

    static constexpr char kHexDigits[] = "0123456789abcdef";
    char hex[2 * kMd5DigestSize];
    for (size_t i = 0; i < kMd5DigestSize; ++i) {
        hex[2 * i] = kHexDigits[digest[i] >> 4];
        hex[2 * i + 1] = kHexDigits[digest[i] & 15];
    }

    uint8_t line[kLineArea];
    LineWriter writer(line, sizeof line);
    writer.Append(username.data(), username.size());
    writer.Append(" ", 1);
    writer.Append(hex, sizeof hex);

    // A line too long for the capacity leaves its complete groups in the
    // zero-filled area, which is the answer then.
    char answer[kAnswerArea] = {};
    Base64Encode(line, writer.length(), answer, kAnswerCapacity);

    explicit_bzero(digest, sizeof digest);
    explicit_bzero(hex, sizeof hex);
    return std::string(answer);
}

}  // namespace ovt::auth
