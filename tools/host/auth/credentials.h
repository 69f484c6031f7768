// Checking passwords against the users file's secrets.
#pragma once

#include <string>
#include <string_view>

namespace ovt::host {

// Compares in time that depends only on the lengths, not on where the texts differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// Whether crypt(3) understands `hash` as a complete hash (and not, for
// example, as a password written without {plain}).
bool UsableCryptHash(const std::string& hash);

// A hash of a random password with crypt(3)'s default method (empty when the
// system cannot make one).
std::string MakeDecoyHash();

// Whether `password` hashes to `hash` with crypt(3).
bool CryptMatches(const std::string& password, const std::string& hash);

}  // namespace ovt::host
