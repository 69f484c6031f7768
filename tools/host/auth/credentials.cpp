// Password checks with libcrypt and a comparison that does not leak timing.
#include "auth/credentials.h"

#include <crypt.h>

#include <memory>

namespace ovt::host {
namespace {

// crypt_r's work area is large; keep it off the stack and zeroed.
std::string Crypt(const std::string& password, const std::string& setting) {
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_r(password.c_str(), setting.c_str(), data.get());
    // Failures come back as null or as a text starting with '*'.
    if (out == nullptr || out[0] == '*') return {};
    return out;
}

}  // namespace

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
    const size_t n = a.size() > b.size() ? a.size() : b.size();
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff = static_cast<unsigned char>(diff | (x ^ y));
    }
    return diff == 0;
}

bool UsableCryptHash(const std::string& hash) {
    if (hash.empty()) return false;
    // A complete hash reproduces a text of its own length; a setting, a
    // locked entry or a plain word does not.
    return Crypt("probe", hash).size() == hash.size();
}

std::string MakeDecoyHash() {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // A null prefix and random bytes: the default method, salted from the system.
    if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof setting) == nullptr) return {};
    return Crypt(std::string(setting).substr(0, 16), setting);
}

bool CryptMatches(const std::string& password, const std::string& hash) {
    const std::string computed = Crypt(password, hash);
    return !computed.empty() && ConstantTimeEquals(computed, hash);
}

}  // namespace ovt::host
