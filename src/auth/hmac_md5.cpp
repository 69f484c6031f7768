/*
 * Runs two nested Md5 passes: the inner one hashes the zero-padded key block xored with 0x36 and
 * then the text, the outer one hashes the same key block xored with 0x5c and then the inner
 * digest.
 */
#include "auth/hmac_md5.h"

#include <string.h>

#include <cstring>

namespace ovt::auth {

void HmacMd5(const uint8_t* text, size_t textCount, const uint8_t* key, size_t keyCount,
             uint8_t digest[kMd5DigestSize]) {
    uint8_t hashedKey[kMd5DigestSize];
    if (keyCount > kMd5BlockSize) {
        Md5 keyHash;
        keyHash.Update(key, keyCount);
        keyHash.Finish(hashedKey);
        key = hashedKey;
        keyCount = sizeof hashedKey;
    }

    uint8_t innerBlock[kMd5BlockSize] = {};
    uint8_t outerBlock[kMd5BlockSize] = {};
    // An empty key may come with a null pointer, which memcpy must not receive even for zero
    // bytes; both blocks then stay zero before the xor.
    if (keyCount != 0) {
        std::memcpy(innerBlock, key, keyCount);
        std::memcpy(outerBlock, key, keyCount);
    }
    for (size_t i = 0; i < kMd5BlockSize; ++i) {
        innerBlock[i] ^= 0x36;
        outerBlock[i] ^= 0x5c;
    }

    uint8_t innerDigest[kMd5DigestSize];
    Md5 inner;
    inner.Update(innerBlock, sizeof innerBlock);
    inner.Update(text, textCount);
    inner.Finish(innerDigest);

    Md5 outer;
    outer.Update(outerBlock, sizeof outerBlock);
    outer.Update(innerDigest, sizeof innerDigest);
    outer.Finish(digest);

    explicit_bzero(hashedKey, sizeof hashedKey);
    explicit_bzero(innerBlock, sizeof innerBlock);
    explicit_bzero(outerBlock, sizeof outerBlock);
    explicit_bzero(innerDigest, sizeof innerDigest);
}

}  // namespace ovt::auth
