// Message files: listing, naming, ids.
#include "capture/index/message_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <openssl/sha.h>

namespace ovt::host::capture {
namespace {

void ListInto(const std::string& dir, const std::string& prefix, bool emlOnly,
              std::vector<std::string>& out) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (const dirent* e = readdir(d)) {
        const std::string_view name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        if (emlOnly && !name.ends_with(".eml")) continue;
        if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
        out.push_back(prefix + std::string(name));
    }
    closedir(d);
}

// The unique part of a name: no folder, no ".eml", no Maildir flags.
std::string_view UniquePart(std::string_view relative) {
    if (const size_t slash = relative.rfind('/'); slash != std::string_view::npos) {
        relative.remove_prefix(slash + 1);
    }
    if (relative.ends_with(".eml")) relative.remove_suffix(4);
    if (const size_t colon = relative.find(':'); colon != std::string_view::npos) {
        relative = relative.substr(0, colon);
    }
    return relative;
}

}  // namespace

std::vector<std::string> MessageFiles::List() const {
    std::vector<std::string> out;
    if (maildir_) {
        ListInto(root_ + "/new", "new/", false, out);
        ListInto(root_ + "/cur", "cur/", false, out);
    } else {
        ListInto(root_, "", true, out);
    }
    return out;
}

std::string MessageFiles::Relative(const std::string& path) const {
    if (path.size() > root_.size() + 1 && path.compare(0, root_.size(), root_) == 0 &&
        path[root_.size()] == '/') {
        return path.substr(root_.size() + 1);
    }
    return path;
}

std::string MessageFiles::Resolve(const std::string& relative) const {
    std::string path = root_ + "/" + relative;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return path;
    if (!maildir_ || !relative.starts_with("new/")) return {};
    // A reader moved it to cur/, with flags after a colon.
    const std::string unique(UniquePart(relative));
    DIR* d = opendir((root_ + "/cur").c_str());
    if (d == nullptr) return {};
    std::string found;
    while (const dirent* e = readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == unique || (name.starts_with(unique) && name.size() > unique.size() &&
                               name[unique.size()] == ':')) {
            found = root_ + "/cur/" + std::string(name);
            break;
        }
    }
    closedir(d);
    return found;
}

std::string MessageFiles::IdFor(std::string_view relative) {
    const std::string_view unique = UniquePart(relative);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(unique.data()), unique.size(), digest);
    static constexpr char kDigits[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // 128 bits as 22 base-62 digits.
    unsigned __int128 value = 0;
    for (int i = 0; i < 16; ++i) value = (value << 8) | digest[i];
    std::string id(22, '0');
    for (int i = 21; i >= 0; --i) {
        id[static_cast<size_t>(i)] = kDigits[static_cast<int>(value % 62)];
        value /= 62;
    }
    return id;
}

int64_t MessageFiles::ReceivedFor(std::string_view relative, int64_t fallback) {
    // "SECONDS.MMICROSECONDS..." as the storage names its messages.
    const std::string_view unique = UniquePart(relative);
    const size_t dot = unique.find(".M");
    if (dot == std::string_view::npos || dot == 0 || dot > 12 || unique.size() < dot + 8) {
        return fallback;
    }
    int64_t seconds = 0;
    for (size_t i = 0; i < dot; ++i) {
        if (unique[i] < '0' || unique[i] > '9') return fallback;
        seconds = seconds * 10 + (unique[i] - '0');
    }
    int64_t micros = 0;
    for (size_t i = dot + 2; i < dot + 8; ++i) {
        if (unique[i] < '0' || unique[i] > '9') return fallback;
        micros = micros * 10 + (unique[i] - '0');
    }
    return seconds * 1000000 + micros;
}

bool MessageFiles::PlausibleId(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!ok) return false;
    }
    return true;
}

}  // namespace ovt::host::capture
