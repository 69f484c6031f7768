// Base64 with the RFC 4648 alphabet and "=" padding, on caller-supplied areas.
//
// The encoder never breaks lines. The decoder tolerates whitespace anywhere,
// and is strict about padding and about the bits the last character leaves
// over: they must be zero.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovt::auth {

// Encodes `count` bytes into `out`, which holds `capacity` bytes. Result: the
// number of characters written, always followed by a NUL; or -1 when the text
// and its NUL do not fit. On -1 the complete 4-character groups that fitted
// stay written, without a terminator after them.
int32_t Base64Encode(const uint8_t* data, size_t count, char* out, size_t capacity);

// Decodes the NUL-terminated `text` into `out`, which holds `capacity` bytes.
// Result: the number of bytes produced, or -1 for any error (a character
// outside the alphabet or above 127, a group without its padding, padding in
// the wrong place, anything but whitespace after it, non-zero leftover bits,
// output beyond the capacity). Writes no terminator; the byte after the data
// is either untouched or zero, so a zero-filled area ends up NUL-terminated.
// Decoding writes one byte ahead: complete groups may fill the capacity,
// a padded final group one byte less.
int32_t Base64Decode(const char* text, uint8_t* out, size_t capacity);

// Skips leading spaces and tabs and decodes only the word that follows, up to
// the next space, tab or the end of `text`; the rest is not examined. Result
// as Base64Decode. `text` is left unchanged.
int32_t Base64DecodeWord(const char* text, uint8_t* out, size_t capacity);

}  // namespace ovt::auth
