// Streams over a file descriptor, each with its own position.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include "ovt/text.h"
#include "platform/com/simple_object.h"
#include "platform/storage/storage_streams.h"

namespace ovt::platform {

namespace {

// Errors with a clear storage meaning map to the same result for all callers. For the rest the
// caller supplies the answer, such as a read fault or a write fault.
HRESULT FromErrno(int error, HRESULT otherwise) {
    switch (error) {
        case ENOENT:
            return STG_E_FILENOTFOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return STG_E_ACCESSDENIED;
        case ENOSPC:
        case EFBIG:
            return STG_E_MEDIUMFULL;
        case EEXIST:
            return STG_E_FILEALREADYEXISTS;
        case ENOMEM:
            return E_OUTOFMEMORY;
        default:
            return otherwise;
    }
}

// The descriptor, closed when the last stream over it goes.
struct Descriptor {
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor() { close(fd); }
    // A copy would close the same number twice, and by the second time it might belong to another
    // file.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd;
};

// Reads and writes at an explicit offset with pread and pwrite, so the descriptor's own file
// offset is not used. That lets clones share one descriptor while each keeps its own position_.
// There is no buffer in between: a write goes straight to the file and is visible to the clones at
// once.
class FileStream final
    : public platform::SimpleObject<IStream, IID_ISequentialStream, IID_IStream> {
  public:
    FileStream(std::shared_ptr<Descriptor> file, std::u16string name, DWORD mode)
        : file_(std::move(file)), name_(std::move(name)), mode_(mode) {}

    HRESULT Read(void* buffer, ULONG size, ULONG* read) override {
        if (read != nullptr) *read = 0;
        if (buffer == nullptr) return STG_E_INVALIDPOINTER;
        ULONG done = 0;
        auto* out = static_cast<uint8_t*>(buffer);
        // pread may return less than asked, so it is repeated until the request is filled or the
        // file ends. With 10 bytes in the file, position 6 and size 8, the first call gives 4, the
        // next gives 0, and the result is S_OK with 4 read and position 10.
        while (done < size) {
            const ssize_t got =
                pread(file_->fd, out + done, size - done, static_cast<off_t>(position_ + done));
            if (got < 0 && errno == EINTR) continue;
            // An error leaves position_ unmoved and the count at 0, even if earlier rounds already
            // filled part of the buffer.
            if (got < 0) return FromErrno(errno, STG_E_READFAULT);
            if (got == 0) break;
            done += static_cast<ULONG>(got);
        }
        position_ += done;
        if (read != nullptr) *read = done;
        return S_OK;
    }

    HRESULT Write(const void* buffer, ULONG size, ULONG* written) override {
        if (written != nullptr) *written = 0;
        if (buffer == nullptr) return STG_E_INVALIDPOINTER;
        if (!ModeWrites(mode_)) return STG_E_ACCESSDENIED;
        ULONG done = 0;
        const auto* in = static_cast<const uint8_t*>(buffer);
        while (done < size) {
            const ssize_t put =
                pwrite(file_->fd, in + done, size - done, static_cast<off_t>(position_ + done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) {
                // Unlike a failed read, a failed write keeps what did reach the file: the position
                // and the count both include it. These assignments leave errno alone, so it is
                // still valid below.
                position_ += done;
                if (written != nullptr) *written = done;
                return FromErrno(errno, STG_E_WRITEFAULT);
            }
            done += static_cast<ULONG>(put);
        }
        position_ += done;
        if (written != nullptr) *written = done;
        return S_OK;
    }

    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
        const int fd = file_->fd;
        // Handed over as a function, so fstat runs only if SeekTarget asks for the size, and its
        // error can travel back through the HRESULT.
        auto fileSize = [fd](int64_t* size) -> HRESULT {
            struct stat info {};
            if (fstat(fd, &info) != 0) return FromErrno(errno, STG_E_READFAULT);
            *size = info.st_size;
            return S_OK;
        };
        // position_ goes in as the current position and is also where the new one is stored.
        if (HRESULT hr = SeekTarget(origin, move.QuadPart, position_, fileSize, &position_);
            FAILED(hr)) {
            return hr;
        }
        if (position != nullptr) position->QuadPart = position_;
        return S_OK;
    }

    HRESULT SetSize(ULARGE_INTEGER size) override {
        if (!ModeWrites(mode_)) return STG_E_ACCESSDENIED;
        // The position does not move. After shrinking it may lie beyond the end, where Read
        // returns 0 bytes; growth is filled with zeros. A size above the off_t range turns
        // negative and is refused by ftruncate, which comes back as a write fault.
        if (ftruncate(file_->fd, static_cast<off_t>(size.QuadPart)) != 0) {
            return FromErrno(errno, STG_E_WRITEFAULT);
        }
        return S_OK;
    }

    HRESULT CopyTo(IStream* target, ULARGE_INTEGER size, ULARGE_INTEGER* read,
                   ULARGE_INTEGER* written) override {
        if (read != nullptr) read->QuadPart = 0;
        if (written != nullptr) written->QuadPart = 0;
        if (target == nullptr) return STG_E_INVALIDPOINTER;
        uint8_t chunk[65536];
        uint64_t left = size.QuadPart;
        // Goes through Read, so this stream's position advances with the copy. For 150000 bytes
        // the rounds are 65536, 65536 and 18928.
        while (left > 0) {
            ULONG got = 0;
            HRESULT hr =
                Read(chunk, static_cast<ULONG>(std::min<uint64_t>(left, sizeof chunk)), &got);
            if (FAILED(hr)) return hr;
            // The source ended before the requested size. That is a success, and the counts show
            // the shorter length.
            if (got == 0) break;
            if (read != nullptr) read->QuadPart += got;
            ULONG put = 0;
            hr = target->Write(chunk, got, &put);
            // Added before the check so that a partly failed write is still counted. The source
            // position is by then past the whole chunk.
            if (written != nullptr) written->QuadPart += put;
            if (FAILED(hr)) return hr;
            left -= got;
        }
        return S_OK;
    }

    HRESULT Commit(DWORD) override {
        // Writes are already in the file, so this only asks for them to reach the disk. A
        // read-only stream has nothing to flush.
        if (ModeWrites(mode_) && fdatasync(file_->fd) != 0) {
            return FromErrno(errno, STG_E_WRITEFAULT);
        }
        return S_OK;
    }
    HRESULT Revert() override { return S_OK; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }

    HRESULT Stat(STATSTG* stat, DWORD flags) override {
        if (stat == nullptr) return STG_E_INVALIDPOINTER;
        struct stat info {};
        // The size is asked for afresh, as a clone or another process may have changed it.
        if (fstat(file_->fd, &info) != 0) return FromErrno(errno, STG_E_READFAULT);
        *stat = STATSTG{};
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = static_cast<ULONGLONG>(info.st_size);
        stat->grfMode = mode_;
        if ((flags & STATFLAG_NONAME) == 0) stat->pwcsName = CopyStatName(name_);
        return S_OK;
    }

    HRESULT Clone(IStream** copy) override {
        if (copy == nullptr) return STG_E_INVALIDPOINTER;
        // The copy shares the descriptor, which stays open until the last of the streams is gone.
        auto* c = new (std::nothrow) FileStream(file_, name_, mode_);
        if (c == nullptr) return E_OUTOFMEMORY;
        // The copy starts where this stream stands now; after that the two move independently.
        c->position_ = position_;
        c->AddRef();
        *copy = c;
        return S_OK;
    }

  private:
    ~FileStream() override = default;

    std::shared_ptr<Descriptor> file_;
    std::u16string name_;
    DWORD mode_;
    uint64_t position_ = 0;
};

}  // namespace

}  // namespace ovt::platform

HRESULT CreateFileStream(const char* path, DWORD mode, IStream** stream) {
    using namespace ovt::platform;
    if (stream == nullptr) return E_POINTER;
    *stream = nullptr;
    if (path == nullptr || *path == 0) return STG_E_INVALIDNAME;
    // Writable streams are opened for reading too, because Read and CopyTo work on them without
    // checking the mode.
    int flags = O_CLOEXEC | (ModeWrites(mode) ? O_RDWR : O_RDONLY);
    if (mode & STGM_CREATE) {
        // Refused before open is reached, so a read-only request cannot truncate an existing file.
        if (!ModeWrites(mode)) return STG_E_INVALIDFLAG;
        flags |= O_CREAT | O_TRUNC;
    }
    // The permission bits apply only when the file is created here, giving access to its owner
    // alone.
    const int fd = open(path, flags, 0600);
    if (fd < 0) return FromErrno(errno, STG_E_ACCESSDENIED);
    std::shared_ptr<Descriptor> file;
    // Until the Descriptor exists nothing owns fd, so a failed allocation has to close it by hand.
    try {
        file = std::make_shared<Descriptor>(fd);
    } catch (const std::bad_alloc&) {
        close(fd);
        return E_OUTOFMEMORY;
    }
    auto* s = new (std::nothrow) FileStream(std::move(file), ovt::NarrowToWide(path), mode);
    // No close is needed here: the shared Descriptor closes the file when its last reference goes.
    if (s == nullptr) return E_OUTOFMEMORY;
    s->AddRef();
    *stream = s;
    return S_OK;
}
