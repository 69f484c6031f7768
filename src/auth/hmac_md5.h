// HMAC keyed with MD5 as the hash (RFC 2104).
#pragma once

#include <cstddef>
#include <cstdint>

#include "auth/md5.h"

namespace ovt::auth {

// A key longer than the 64-byte block is first replaced by its MD5 digest; a
// key of exactly 64 bytes is used as it is. The work areas holding the key
// are wiped before returning.
void HmacMd5(const uint8_t* text, size_t textCount, const uint8_t* key, size_t keyCount,
             uint8_t digest[kMd5DigestSize]);

}  // namespace ovt::auth
