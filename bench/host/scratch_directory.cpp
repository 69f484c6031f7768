/*
 * Makes a uniquely named directory, hands out numbered file names in it, and empties and removes
 * it on destruction. If mkdtemp fails, path_ stays empty, which ok() reports and the destructor
 * takes as nothing to remove.
 */
#include "scratch_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string_view>
#include <vector>

namespace ovt::bench {

ScratchDirectory::ScratchDirectory(const std::string& parent) {
    std::string base = parent;
    if (base.empty()) {
        const char* tmp = getenv("TMPDIR");
        base = tmp != nullptr && *tmp != 0 ? tmp : "/tmp";
    }
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> name(base.begin(), base.end());
    const std::string suffix = "/ovt-bench-XXXXXX";
    name.insert(name.end(), suffix.begin(), suffix.end());
    name.push_back(0);
    if (mkdtemp(name.data()) != nullptr) path_ = name.data();
}

ScratchDirectory::~ScratchDirectory() {
    if (path_.empty()) return;
    // Messages the host did not get to delete (a session cut short) go too.
    const int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        // On success the stream owns fd and closedir closes it; otherwise the else branch must.
        if (DIR* dir = fdopendir(fd)) {
            while (const dirent* entry = readdir(dir)) {
                const std::string_view n = entry->d_name;
                if (n != "." && n != "..") unlinkat(dirfd(dir), entry->d_name, 0);
            }
            closedir(dir);
        } else {
            close(fd);
        }
    }
    rmdir(path_.c_str());
}

std::string ScratchDirectory::NextFileName() {
    return path_ + "/m" + std::to_string(++next_) + ".eml";
}

}  // namespace ovt::bench
