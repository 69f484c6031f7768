// Where the registry file lives.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/registry/registry.h"

namespace ovt::platform::registry {

namespace {

// An unset variable and one set to nothing both give an empty string, so callers need only test
// empty().
std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string HomeDirectory() {
    std::string home = Environment("HOME");
    if (!home.empty()) return home;
    // sysconf gives -1 when the system names no limit, and 16384 bytes are used then.
    auto suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // `pw_dir` points into `buffer`, so it must be copied into the returned string before this
    // function ends.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir)
        return found->pw_dir;
    return {};
}

}  // namespace

// Tries OVT_REGISTRY as it stands, then an absolute XDG_CONFIG_HOME, then the home directory:
// HOME=/home/u alone gives /home/u/.config/ovtSmtpSrv/registry. The result is empty when no home
// is found.
std::string RegistryPath() {
    std::string configured = Environment("OVT_REGISTRY");
    if (!configured.empty()) return configured;
    std::string base = Environment("XDG_CONFIG_HOME");
    if (base.empty() || base[0] != '/') {
        std::string home = HomeDirectory();
        if (home.empty()) return {};
        base = home + "/.config";
    }
    return base + "/ovtSmtpSrv/registry";
}

}  // namespace ovt::platform::registry
