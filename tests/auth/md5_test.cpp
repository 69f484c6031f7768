/*
 * Checks MD5 and HMAC-MD5 against published digests and against each other. Small helpers turn a
 * message, or a key and a text, into a hex digest, so that most tests compare plain strings. The
 * other tests drive an Md5 object directly, through Update calls and one Finish, to show that the
 * split of the input does not matter, that Finish clears the object and that long HMAC keys are
 * hashed first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "auth/hmac_md5.h"
#include "auth/md5.h"

namespace ovt::auth {
namespace {

// The high half of a byte comes first and zeros are kept, so 0x0b gives "0b" and the result has
// two characters for each digest byte.
std::string Hex(const uint8_t digest[kMd5DigestSize]) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < kMd5DigestSize; ++i) {
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 15];
    }
    return hex;
}

std::string Bytes(size_t count, uint8_t value) {
    return std::string(count, char(value));
}

std::string Md5Hex(const std::string& message) {
    Md5 md5;
    md5.Update(message.data(), message.size());
    uint8_t digest[kMd5DigestSize];
    md5.Finish(digest);
    return Hex(digest);
}

// HmacMd5 takes the text before the key, the reverse of this helper's order. Both go in with their
// lengths, so zero bytes inside them count.
std::string HmacHex(const std::string& key, const std::string& text) {
    uint8_t digest[kMd5DigestSize];
    HmacMd5(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
            reinterpret_cast<const uint8_t*>(key.data()), key.size(), digest);
    return Hex(digest);
}

TEST(Md5, PublishedAndPaddingBoundaryDigests) {
    struct Case {
        std::string message;
        const char* digest;
    };
    // Padding adds one byte and an 8-byte bit count. 55 bytes make 55 + 9 = 64, one full block,
    // while 56 spill into a second; 119 and 120 do the same at 128.
    const Case cases[] = {
        // The RFC 1321 test suite.
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // Lengths around the point where the bit count needs a block of its own.
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
        {std::string(119, 'a'), "8a7bd0732ed6a28ce75f6dabc90e1613"},
        {std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
    };
    for (const Case& c : cases) EXPECT_EQ(Md5Hex(c.message), c.digest) << c.message.size();
}

TEST(Md5, PiecewiseUpdatesGiveTheOneShotDigest) {
    std::string message;
    for (int i = 0; i < 1024; ++i) message.push_back(char(i & 0xFF));
    const std::string whole = Md5Hex(message);
    // The one-shot digest is pinned to a known value first; otherwise the loop could compare two
    // equally wrong results.
    ASSERT_EQ(whole, "b2ea9f7fcea831a4a63b213f41a8855b");
    // The sizes lie below, on and above the 64-byte block, so the buffered rest is filled in
    // different ways. The last piece may be shorter: with 1000, the second Update gets 24 bytes.
    for (size_t piece : {1u, 3u, 55u, 63u, 64u, 65u, 127u, 1000u}) {
        Md5 md5;
        for (size_t at = 0; at < message.size(); at += piece) {
            md5.Update(message.data() + at, std::min(piece, message.size() - at));
            // An empty update with a null pointer between pieces must leave the state as it is.
            md5.Update(nullptr, 0);
        }
        uint8_t digest[kMd5DigestSize];
        md5.Finish(digest);
        EXPECT_EQ(Hex(digest), whole) << "pieces of " << piece;
    }
}

TEST(Md5, FinishWipesTheContext) {
    Md5 md5;
    md5.Update("message digest", 14);
    uint8_t digest[kMd5DigestSize];
    md5.Finish(digest);
    // The object is copied out as raw bytes, so whatever it stores, the buffered message included,
    // must be zero after Finish.
    unsigned char raw[sizeof(Md5)];
    std::memcpy(raw, &md5, sizeof raw);
    for (size_t i = 0; i < sizeof raw; ++i) EXPECT_EQ(raw[i], 0) << "context byte " << i;
}

TEST(HmacMd5, PublishedDigests) {
    struct Case {
        std::string key;
        std::string text;
        const char* digest;
    };
    std::string key4;
    for (uint8_t b = 1; b <= 25; ++b) key4.push_back(char(b));
    const Case cases[] = {
        // RFC 2202, section 2 (cases 1 to 3 are also those of RFC 2104).
        {Bytes(16, 0x0b), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {Bytes(16, 0xaa), Bytes(50, 0xdd), "56be34521d144c88dbb8c733f0e8b3f6"},
        {key4, Bytes(50, 0xcd), "697eaf0aca3a3aea3a75164746ffaa79"},
        {Bytes(16, 0x0c), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
        {Bytes(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {Bytes(80, 0xaa),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
        // An empty key and text, and keys at the block size and one past it.
        {"", "", "74e6f7298a9c2d168935f58c001bad88"},
        {std::string(64, 'k'), "abc", "0be890bbca0302e362a6c689fc3debcb"},
        {std::string(65, 'k'), "abc", "9088fdf5ffc86746bec9795717fd12ef"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HmacHex(c.key, c.text), c.digest) << c.key.size() << "-byte key";
    }
}

// A key longer than the block is replaced by its digest; one of exactly the
// block size is not.
TEST(HmacMd5, OnlyKeysLongerThanTheBlockAreHashed) {
    for (size_t length : {64u, 65u, 200u}) {
        const std::string key(length, 'k');
        uint8_t keyDigest[kMd5DigestSize];
        Md5 md5;
        md5.Update(key.data(), key.size());
        md5.Finish(keyDigest);
        // The length is given because a digest may contain zero bytes.
        const std::string hashedKey(reinterpret_cast<const char*>(keyDigest), sizeof keyDigest);
        if (length > kMd5BlockSize) {
            EXPECT_EQ(HmacHex(key, "abc"), HmacHex(hashedKey, "abc")) << length;
        } else {
            // At 64 bytes the key is used as it stands, while its digest would be a different key
            // of 16 bytes padded with zeros, so the two results must differ.
            EXPECT_NE(HmacHex(key, "abc"), HmacHex(hashedKey, "abc")) << length;
        }
    }
}

}  // namespace
}  // namespace ovt::auth
