/*
 * Wraps the POSIX descriptor calls and builds whole-file reading and replacing on top of them.
 * ReadFromFile and WriteAll hide interrupted calls, and ReadWholeFile and ReplaceFileContents rely
 * on them for their loops. No state is kept between calls: the open functions hand the descriptor
 * to the caller, who must close it, while the whole-file functions close their own on every path.
 */
#include "platform/system/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ovt::platform {

int OpenFileForReading(const char* path) {
    return ::open(path, O_RDONLY | O_CLOEXEC);
}

int OpenFileForWriting(const char* path, FileWriteMode mode) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (mode == FileWriteMode::kAppend) flags |= O_APPEND;
    if (mode == FileWriteMode::kTruncate) flags |= O_TRUNC;
    return ::open(path, flags, 0600);
}

int OpenNewFileForWriting(const char* path) {
    return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

bool GetFileSize(int fd, int64_t* size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    *size = static_cast<int64_t>(st.st_size);
    return true;
}

bool TruncateFile(int fd, int64_t length) {
    return ::ftruncate(fd, static_cast<off_t>(length)) == 0;
}

bool SeekFile(int fd, int64_t offset) {
    return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

int64_t ReadFromFile(int fd, char* bytes, size_t count) {
    for (;;) {
        const ssize_t n = ::read(fd, bytes, count);
        // EINTR means that nothing was read yet, so repeating the call loses no bytes.
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

bool WriteAll(int fd, const char* bytes, size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(fd, bytes, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Without this, a write that takes nothing would loop forever.
        if (n == 0) return false;
        // After a partial write the rest follows: if 6 of 10 bytes are taken, the next call starts
        // at byte 6 with 4 left.
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

bool CloseFile(int fd) {
    return ::close(fd) == 0;
}

bool RemoveFile(const char* path) {
    return ::unlink(path) == 0;
}

WholeFileRead ReadWholeFile(const std::string& path, size_t limit, bool regularOnly,
                            std::vector<uint8_t>* bytes) {
    bytes->clear();
    const int fd = OpenFileForReading(path.c_str());
    if (fd < 0) return errno == ENOENT ? WholeFileRead::kMissing : WholeFileRead::kNotOpened;
    WholeFileRead result = WholeFileRead::kDone;
    struct stat info {};
    if (regularOnly && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
        result = WholeFileRead::kNotRegular;
    } else if (regularOnly && static_cast<size_t>(info.st_size) > limit) {
        result = WholeFileRead::kFailed;
    } else {
        char chunk[65536];
        while (true) {
            const int64_t got = ReadFromFile(fd, chunk, sizeof chunk);
            // Checked again for each chunk, since the file can grow after fstat and other kinds
            // have no size to test beforehand. The error test comes first because -1 cast to
            // size_t would be huge. A file of exactly `limit` bytes passes; on failure the earlier
            // chunks stay in `bytes`.
            if (got < 0 || bytes->size() + static_cast<size_t>(got) > limit) {
                result = WholeFileRead::kFailed;
                break;
            }
            if (got == 0) break;
            bytes->insert(bytes->end(), chunk, chunk + got);
        }
    }
    ::close(fd);
    return result;
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "a.txt" gives ".", "/a" gives "/" and "/a/b" gives "/a".
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

ReplaceStep ReplaceFileContents(const std::string& path, const char* bytes, size_t count,
                                const std::string& fixedTemporary, int* createError) {
    // Lies beside `path` by default, because rename works only within one file system. mkostemp
    // overwrites the X's in place, so the string then holds the real name.
    std::string temporary = fixedTemporary.empty() ? path + ".XXXXXX" : fixedTemporary;
    int fd = -1;
    if (fixedTemporary.empty()) {
        fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    } else if (::unlink(temporary.c_str()) == 0 || errno == ENOENT) {
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
        if (createError != nullptr) *createError = errno;
        return ReplaceStep::kCreate;
    }
    // fsync comes before the rename, so that after a crash `path` does not name a file whose data
    // never reached the disk.
    bool written = ::fchmod(fd, 0600) == 0 && WriteAll(fd, bytes, count) && ::fsync(fd) == 0;
    // close stands first so that it runs even when writing failed.
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return ReplaceStep::kWrite;
    }
    // Make the rename itself durable.
    const int directory = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new contents are already in place, so failing to open the directory does not change the
    // result.
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
    return ReplaceStep::kDone;
}

std::string TemporaryDirectory() {
    const char* dir = std::getenv("TMPDIR");
    std::string path = (dir != nullptr && *dir != 0) ? dir : "/tmp";
    if (path.back() != '/') path += '/';
    return path;
}

std::string CreateTemporaryFile(const char* prefix, const char* suffix) {
    const int suffixLength = static_cast<int>(std::strlen(suffix));
    std::string path = TemporaryDirectory() + prefix + "XXXXXX" + suffix;
    // The suffix length tells mkostemps where the six X's end. The file stays behind after the
    // close, which keeps the name taken.
    const int fd = ::mkostemps(path.data(), suffixLength, O_CLOEXEC);
    if (fd < 0) return std::string();
    ::close(fd);
    return path;
}

}  // namespace ovt::platform
