/*
 * Steers the TLS 1.3 key exchange towards the server's own group order. PreferServerGroups turns
 * the configured list into table entries, attaches them to the SSL_CTX and installs AtClientHello,
 * which reads them back for each ClientHello. There the first listed group that the client
 * supports decides: if its key share is absent, the connection's groups are narrowed to that one.
 * The list is not changed after setup, so connections of one context can share it.
 */
#include "net/tls/group_preference.h"

#include <openssl/ssl.h>
#include <strings.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace ovt::net::tls {

namespace {

// The groups OpenSSL names, with their TLS code points.
struct KnownGroup {
    const char* name;
    uint16_t id;
};
constexpr KnownGroup kKnownGroups[] = {
    {"P-256", 23},      {"prime256v1", 23}, {"secp256r1", 23},  {"P-384", 24},
    {"secp384r1", 24},  {"P-521", 25},      {"secp521r1", 25},  {"X25519", 29},
    {"X448", 30},       {"ffdhe2048", 256}, {"ffdhe3072", 257}, {"ffdhe4096", 258},
    {"ffdhe6144", 259}, {"ffdhe8192", 260},
};

const KnownGroup* FindGroup(std::string_view name) {
    for (const KnownGroup& g : kKnownGroups) {
        // The name is a slice of the configured list with no terminating zero, so the lengths must
        // match first; that also keeps strncasecmp inside the slice. Case is ignored.
        if (name.size() == std::char_traits<char>::length(g.name) &&
            strncasecmp(name.data(), g.name, name.size()) == 0) {
            return &g;
        }
    }
    return nullptr;
}

// The server's groups in its order, kept with the OpenSSL context.
struct Preference {
    // These point into the static table, so they stay valid for as long as the context does, and
    // each name is zero-terminated as OpenSSL needs it.
    std::vector<const KnownGroup*> groups;
};

void FreePreference(void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<Preference*>(data);
}

int PreferenceIndex() {
    // The index is reserved once for the process and shared by all contexts; a negative value
    // means that failed. OpenSSL calls FreePreference when a context is freed.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreePreference);
    return index;
}

uint16_t ReadU16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// The groups of a supported_groups extension.
bool ClientOffers(const unsigned char* ext, size_t size, uint16_t id) {
    if (size < 2) return false;
    const size_t length = ReadU16(ext);
    // Two length bytes precede the ids, and both the declared length and the real size bound the
    // loop. For 00 04 00 18 00 1D it reads 24 at 2 and 29 at 4, then stops at 6.
    for (size_t at = 2; at + 2 <= size && at < 2 + length; at += 2) {
        if (ReadU16(ext + at) == id) return true;
    }
    return false;
}

// A key_share extension holds a share for `id`.
bool ClientShares(const unsigned char* ext, size_t size, uint16_t id) {
    if (size < 2) return false;
    const size_t end = 2 + static_cast<size_t>(ReadU16(ext));
    for (size_t at = 2; at + 4 <= size && at + 4 <= end;) {
        if (ReadU16(ext + at) == id) return true;
        // Skips the id, the key length and the key: a 32-byte X25519 share at 2 puts the next
        // entry at 38. A key length reaching past the end just ends the loop.
        at += 4 + ReadU16(ext + at + 2);
    }
    return false;
}

int AtClientHello(SSL* ssl, int*, void*) {
    const auto* preference = static_cast<const Preference*>(
        SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), PreferenceIndex()));
    const unsigned char* offered = nullptr;
    const unsigned char* shares = nullptr;
    size_t offeredSize = 0, sharesSize = 0;
    // Without both extensions this is not a TLS 1.3 key exchange: OpenSSL decides.
    if (preference == nullptr ||
        SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &offered, &offeredSize) != 1 ||
        SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_key_share, &shares, &sharesSize) != 1) {
        return SSL_CLIENT_HELLO_SUCCESS;
    }
    for (const KnownGroup* group : preference->groups) {
        if (!ClientOffers(offered, offeredSize, group->id)) continue;
        // SSL_set1_groups_list, without its macro's cast of the const away.
        if (!ClientShares(shares, sharesSize, group->id)) {
            SSL_ctrl(ssl, SSL_CTRL_SET_GROUPS_LIST, 0, const_cast<char*>(group->name));
        }
        // Only the first common group counts, even when the client sent shares for later ones.
        // Without a common group the connection keeps the context's settings.
        break;
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

bool PreferServerGroups(SSL_CTX* context, const std::string& groups) {
    auto preference = std::make_unique<Preference>();
    std::string_view rest = groups;
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        const KnownGroup* group = FindGroup(rest.substr(0, colon));
        // Returning here leaves the context untouched, with no callback installed, and the partial
        // list is freed. An empty name between two colons ends up here too.
        if (group == nullptr) return true;  // OpenSSL's own choice
        preference->groups.push_back(group);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    const int index = PreferenceIndex();
    // Ownership passes to the context only once this succeeds; until then the unique_ptr frees the
    // list on every return.
    if (index < 0 || SSL_CTX_set_ex_data(context, index, preference.get()) != 1) return false;
    static_cast<void>(preference.release());  // the context frees it (FreePreference)
    SSL_CTX_set_client_hello_cb(context, AtClientHello, nullptr);
    return true;
}

}  // namespace ovt::net::tls
