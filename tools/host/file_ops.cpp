// File and directory helpers on plain POSIX calls.
#include "file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ovt::host {

// Wraps the POSIX calls for making directories and for flushing, testing, creating and removing
// files. Results come back as a bool, a count or a path; MakeDirectories() also fills an error
// text, and CreateFileWith(), which writes through WriteAll(), leaves errno for its caller. The
// functions share no state, and descriptors opened here are closed before they return.
bool MakeDirectories(const std::string& dir, std::string* error) {
    size_t pos = 0;
    while (pos != std::string::npos) {
        // "/var/mail" gives "/var" and then the whole path; starting at pos + 1 steps over the
        // leading slash.
        pos = dir.find('/', pos + 1);
        const std::string part = dir.substr(0, pos);
        if (part.empty()) continue;
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = "cannot make the directory " + part + ": " + std::strerror(errno);
            return false;
        }
    }
    struct stat st {};
    // EEXIST above also covers a plain file of that name, so the end result is tested here. An
    // empty dir fails here too.
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = dir + " is not a directory";
        return false;
    }
    return true;
}

bool SyncPath(const std::string& path, bool directory) {
    const int fd = open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

bool PathExists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link counts as a taken name.
    return lstat(path.c_str(), &st) == 0;
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void RemoveFile(const std::string& path) {
    if (!path.empty()) unlink(path.c_str());
}

}  // namespace ovt::host
