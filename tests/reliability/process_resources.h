// What a fault or load test sees of its own process: the descriptors it has
// open, its resident memory, and resource limits that go back to what they
// were when the test ends.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace ovt::test {

// The targets of the descriptors open in this process ("socket:[123]",
// "/tmp/SMTab12.TMP", ...), without the one used to list them.
inline std::vector<std::string> OpenDescriptorTargets() {
    std::vector<std::string> targets;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return targets;
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == own) continue;
        char target[PATH_MAX] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
        targets.emplace_back(n > 0 ? std::string(target, static_cast<size_t>(n)) : "?");
    }
    ::closedir(dir);
    return targets;
}

inline int OpenDescriptorCount() {
    return static_cast<int>(OpenDescriptorTargets().size());
}

inline bool IsOpen(const std::string& path) {
    for (const std::string& target : OpenDescriptorTargets()) {
        if (target == path) return true;
    }
    return false;
}

// Resident set size in bytes, from /proc/self/status; 0 when unknown.
inline int64_t ResidentBytes() {
    FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) return 0;
    char line[256];
    int64_t kib = 0;
    while (std::fgets(line, sizeof(line), status) != nullptr) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) {
            kib = std::strtoll(line + 6, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return kib * 1024;
}

// Sets the soft limit of a resource and puts the old limits back when it goes.
class ScopedSoftLimit {
  public:
    ScopedSoftLimit(int resource, rlim_t soft) : resource_(resource) {
        ok_ = ::getrlimit(resource_, &saved_) == 0;
        if (!ok_) return;
        rlimit changed = saved_;
        changed.rlim_cur = soft;
        ok_ = ::setrlimit(resource_, &changed) == 0;
    }
    ~ScopedSoftLimit() { Restore(); }
    ScopedSoftLimit(const ScopedSoftLimit&) = delete;
    ScopedSoftLimit& operator=(const ScopedSoftLimit&) = delete;

    bool ok() const { return ok_; }
    void Restore() {
        if (ok_) ::setrlimit(resource_, &saved_);
        ok_ = false;
    }

  private:
    int resource_;
    rlimit saved_{};
    bool ok_ = false;
};

// Points TMPDIR, where messages make their temporary files, at a directory of
// the test's own, and puts TMPDIR back when it goes. With `preferMemory` the
// directory is made under /dev/shm when the system offers it.
class ScopedTemporaryDirectory {
  public:
    explicit ScopedTemporaryDirectory(bool preferMemory = false) {
        const char* old = std::getenv("TMPDIR");
        hadOld_ = old != nullptr;
        if (hadOld_) saved_ = old;
        const std::string base = preferMemory && ::access("/dev/shm", W_OK) == 0
                                     ? std::string("/dev/shm")
                                     : std::string(old != nullptr && *old ? old : "/tmp");
        std::string pattern = base + "/ovt-messages-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
        if (!path_.empty()) ::setenv("TMPDIR", path_.c_str(), 1);
    }
    ~ScopedTemporaryDirectory() {
        if (hadOld_) {
            ::setenv("TMPDIR", saved_.c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    ScopedTemporaryDirectory(const ScopedTemporaryDirectory&) = delete;
    ScopedTemporaryDirectory& operator=(const ScopedTemporaryDirectory&) = delete;

    const std::string& path() const { return path_; }
    bool Empty() const {
        std::error_code ec;
        return std::filesystem::is_empty(path_, ec);
    }

  private:
    std::string path_;
    std::string saved_;
    bool hadOld_ = false;
};

inline rlim_t HardLimit(int resource) {
    rlimit limit{};
    return ::getrlimit(resource, &limit) == 0 ? limit.rlim_max : 0;
}

}  // namespace ovt::test
