/*
 * Hashes a message in 64-byte blocks, keeping four chaining words, a 64-bit bit count and a
 * partial block between calls. Update first tops up the partial block, then passes whole blocks
 * straight from the input to Transform and buffers the remainder. Finish feeds the padding and the
 * length through Update itself, so the last block is completed by the same path, and then writes
 * out the chaining words. The fill level of the buffer is not stored but derived from the bit
 * count.
 */
#include "auth/md5.h"

#include <string.h>

#include <cstring>

namespace ovt::auth {
namespace {

// n must lie between 1 and 31, since a shift by 32 is undefined; the amounts in kShift run from 4
// to 23.
constexpr uint32_t RotateLeft(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

constexpr uint32_t F(uint32_t x, uint32_t y, uint32_t z) {
    return (x & y) | (~x & z);
}
constexpr uint32_t G(uint32_t x, uint32_t y, uint32_t z) {
    return (x & z) | (y & ~z);
}
constexpr uint32_t H(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}
constexpr uint32_t I(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (x | ~z);
}

// The integer part of 2^32 * |sin(i)| for i = 1..64.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Rotation amounts per round, repeating every four steps.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Built byte by byte, so neither the alignment of p nor the byte order of the machine matters.
uint32_t LoadLittleEndian(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void StoreLittleEndian(uint32_t v, uint8_t* p) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

}  // namespace

Md5::Md5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, bitCount_{0, 0}, buffer_{} {}

void Md5::Transform(const uint8_t block[kMd5BlockSize]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLittleEndian(block + 4 * i);

    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (int step = 0; step < 64; ++step) {
        const int round = step / 16;
        uint32_t f;
        int word;
        // Each round reads all sixteen words once, in its own order: step 17 takes word (5 * 17 +
        // 1) % 16 = 6, step 33 takes (3 * 33 + 5) % 16 = 8.
        switch (round) {
            case 0:
                f = F(b, c, d);
                word = step;
                break;
            case 1:
                f = G(b, c, d);
                word = (5 * step + 1) % 16;
                break;
            case 2:
                f = H(b, c, d);
                word = (3 * step + 5) % 16;
                break;
            default:
                f = I(b, c, d);
                word = (7 * step) % 16;
                break;
        }
        const uint32_t rotated = RotateLeft(a + f + x[word] + kSine[step], kShift[round][step % 4]);
        // The registers move along by one place; b changes last because c needs its old value.
        a = d;
        d = c;
        c = b;
        b = b + rotated;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    explicit_bzero(x, sizeof x);
}

void Md5::Update(const void* data, size_t count) {
    if (count == 0) return;
    const auto* input = static_cast<const uint8_t*>(data);
    // Must be read before the count is advanced: after 70 bytes, or 560 bits, this gives 70 & 63 =
    // 6 buffered bytes.
    size_t used = (bitCount_[0] >> 3) & (kMd5BlockSize - 1);

    const uint64_t bits = (uint64_t(bitCount_[1]) << 32 | bitCount_[0]) + (uint64_t(count) << 3);
    bitCount_[0] = uint32_t(bits);
    bitCount_[1] = uint32_t(bits >> 32);

    if (used != 0) {
        const size_t take = count < kMd5BlockSize - used ? count : kMd5BlockSize - used;
        std::memcpy(buffer_ + used, input, take);
        input += take;
        count -= take;
        used += take;
        if (used < kMd5BlockSize) return;
        Transform(buffer_);
    }
    for (; count >= kMd5BlockSize; count -= kMd5BlockSize, input += kMd5BlockSize) {
        Transform(input);
    }
    if (count != 0) std::memcpy(buffer_, input, count);
}

void Md5::Finish(uint8_t digest[kMd5DigestSize]) {
    // Saved now, because the padding passed to Update below also advances bitCount_.
    uint8_t length[8];
    StoreLittleEndian(bitCount_[0], length);
    StoreLittleEndian(bitCount_[1], length + 4);

    // One 0x80 byte, then zeros up to 56 modulo 64, then the bit count.
    static constexpr uint8_t kPadding[kMd5BlockSize] = {0x80};
    const size_t used = (bitCount_[0] >> 3) & (kMd5BlockSize - 1);
    // The padding is 1 to 64 bytes: used = 55 gives 1 and used = 56 gives 64, so the eight length
    // bytes end exactly on a block boundary and the last block gets transformed.
    const size_t padCount = used < 56 ? 56 - used : 120 - used;
    Update(kPadding, padCount);
    Update(length, sizeof length);

    for (int i = 0; i < 4; ++i) StoreLittleEndian(state_[i], digest + 4 * i);
    explicit_bzero(state_, sizeof state_);
    explicit_bzero(bitCount_, sizeof bitCount_);
    explicit_bzero(buffer_, sizeof buffer_);
}

}  // namespace ovt::auth
