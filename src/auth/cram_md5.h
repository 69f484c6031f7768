// The CRAM-MD5 answer (RFC 2195) a client that knows a password sends.
#pragma once

#include <string>
#include <string_view>

namespace ovt::auth {

// Base64 of `username` + " " + the 32 lower-case hexadecimal digits of
// HMAC-MD5 keyed with `password` over `challenge`. All three are bytes. The
// line is encoded into an 8192-byte area with a capacity of 8190 characters:
// a line of more than 6141 bytes gives the encoding of its first 6141 bytes.
std::string CramMd5Answer(std::string_view username, std::string_view password,
                          std::string_view challenge);

}  // namespace ovt::auth
