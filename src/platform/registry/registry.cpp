// Loading, locking and atomically replacing the registry file. The lock is a
// flock on a descriptor each operation opens for itself: it belongs to that
// open file, so it excludes other threads of this process as well as other
// processes.
#include "platform/registry/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/registry/registry_format.h"
#include "platform/system/file_io.h"

namespace ovt::platform::registry {

namespace {

constexpr size_t kMaxFileSize = 64u << 20;

// Creates `directory` and every missing directory above it.
bool MakeDirectories(const std::string& directory) {
    struct stat info {};
    if (stat(directory.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
    size_t slash = directory.rfind('/');
    if (slash != std::string::npos && slash > 0 && !MakeDirectories(directory.substr(0, slash)))
        return false;
    return mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST;
}

void CloseDescriptor(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

bool LockDescriptor(int fd, int operation) {
    while (flock(fd, operation) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

HRESULT Load(const std::string& path, KeyTree& tree) {
    // A missing file reads as empty.
    std::vector<uint8_t> bytes;
    switch (ReadWholeFile(path, kMaxFileSize, true, &bytes)) {
        case WholeFileRead::kDone:
            break;
        case WholeFileRead::kMissing:
            bytes.clear();
            break;
        default:
            return REGDB_E_READREGDB;
    }
    return ParseKeyTree(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                        tree);
}

// Replaces the registry file through "<file>.tmp". Writers hold the
// registry's lock, so that name is theirs alone: what a write that was
// interrupted left there is replaced by the next one.
HRESULT ReplaceFile(const std::string& path, const std::string& text) {
    return ReplaceFileContents(path, text.data(), text.size(), path + ".tmp") == ReplaceStep::kDone
               ? S_OK
               : REGDB_E_WRITEREGDB;
}

}  // namespace

Transaction::~Transaction() {
    Discard();
}

Transaction::Transaction(Transaction&& other) noexcept
    : KeyTree(std::move(other)),
      path_(std::move(other.path_)),
      lockFd_(std::exchange(other.lockFd_, -1)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
    if (this != &other) {
        Discard();
        KeyTree::operator=(std::move(other));
        // Only the tree was moved: the members of this class are still other's.
        path_ = std::move(other.path_);  // NOLINT(bugprone-use-after-move)
        lockFd_ = std::exchange(other.lockFd_, -1);
    }
    return *this;
}

HRESULT Transaction::Commit() {
    if (!Active()) return E_UNEXPECTED;
    HRESULT hr = ReplaceFile(path_, FormatKeyTree(*this));
    Discard();
    return hr;
}

void Transaction::Discard() {
    CloseDescriptor(lockFd_);  // closing the lock file releases the lock
    Clear();
}

HRESULT Registry::Begin(Transaction& tx) const {
    tx.Discard();
    if (path_.empty() || !MakeDirectories(DirectoryOf(path_))) return REGDB_E_WRITEREGDB;
    int fd = open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return REGDB_E_WRITEREGDB;
    if (!LockDescriptor(fd, LOCK_EX)) {
        close(fd);
        return REGDB_E_WRITEREGDB;
    }
    HRESULT hr = Load(path_, tx);
    if (FAILED(hr)) {
        close(fd);
        tx.Clear();
        return hr;
    }
    tx.path_ = path_;
    tx.lockFd_ = fd;
    return S_OK;
}

HRESULT Registry::Read(Snapshot& snapshot) const {
    snapshot.Clear();
    if (path_.empty()) return REGDB_E_READREGDB;
    // Writers replace the file by renaming, so a reader that cannot make the
    // lock file (a read-only directory, or none yet) still reads a whole tree.
    int fd = open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) fd = open((path_ + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && !LockDescriptor(fd, LOCK_SH)) CloseDescriptor(fd);
    HRESULT hr = Load(path_, snapshot);
    CloseDescriptor(fd);
    return hr;
}

}  // namespace ovt::platform::registry
