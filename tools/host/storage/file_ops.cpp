// File and directory helpers on plain POSIX calls.
#include "storage/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ovt::host {

// Cuts the path at each slash and makes the parts from the top down. The search starts one past
// the last slash, so a leading slash yields no part of its own: "/var/mail" gives "/var", then
// "/var/mail". An empty `dir` makes nothing and fails at the stat below.
bool MakeDirectories(const std::string& dir, std::string* error) {
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        const std::string part = dir.substr(0, pos);
        if (part.empty()) continue;
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = "cannot make the directory " + part + ": " + std::strerror(errno);
            return false;
        }
    }
    // EEXIST also comes back when a plain file has the name, so the loop alone does not prove a
    // directory.
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = dir + " is not a directory";
        return false;
    }
    return true;
}

// fsync works on the file behind the descriptor, so one opened here for reading also flushes what
// another descriptor wrote.
bool SyncPath(const std::string& path, bool directory) {
    const int fd = open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

bool PathExists(const std::string& path) {
    // lstat does not follow links: a dangling symbolic link counts as existing, just as it makes
    // an O_EXCL open fail.
    struct stat st {};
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

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadEachChunk(int fd, const std::function<bool(const char* data, size_t size)>& take) {
    char buffer[65536];
    while (true) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (!take(buffer, static_cast<size_t>(n))) return false;
    }
}

bool CreateFileWith(const std::string& path, std::string_view content) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = WriteAll(fd, content.data(), content.size());
    // Kept because close and unlink may overwrite the errno of the failed write.
    const int saved = errno;
    const bool closed = close(fd) == 0;
    if (written && closed) return true;
    unlink(path.c_str());
    errno = written ? EIO : saved;
    return false;
}

// Names are gathered first and unlinked after the directory is closed, since removing entries
// during readdir can disturb the listing. A predicate that returns false for each name turns this
// into a plain listing. A directory that cannot be opened gives 0.
size_t RemoveFilesIf(const std::string& dir,
                     const std::function<bool(const std::string&)>& isLeftover) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(d)) {
            const std::string name = entry->d_name;
            if (name != "." && name != ".." && isLeftover(name)) names.push_back(name);
        }
        closedir(d);
    }
    size_t removed = 0;
    for (const std::string& name : names) {
        if (unlink((dir + "/" + name).c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace ovt::host
