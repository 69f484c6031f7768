// --mbox: every accepted message appended to one mailbox file.
//
// The component writes lines as they arrive, so two clients in their data
// phase at the same time would interleave their lines in a shared file, and a
// client that goes away halfway would leave half a message in it. Each
// message is therefore written (From line included) into a spool file of its
// own next to the mailbox, and appended to the mailbox in one piece when it
// is accepted.
//
// The mailbox's lock is only ever tried, never waited for: another process
// may hold it for long, and the program serves every client on one thread.
// At the end of the data the lock is taken and room for the message is
// reserved; the append itself follows once the message is known complete. An
// append that fails is cut back, so the mailbox never ends in half a message.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "storage/file_ops.h"
#include "storage/mail_storage.h"
#include "storage/unique_name.h"

namespace ovt::host {
namespace {

bool CopyAll(int from, int to) {
    return ReadEachChunk(from,
                         [to](const char* data, size_t size) { return WriteAll(to, data, size); });
}

// Never waits: false with errno EAGAIN or EACCES when another holds it. The
// lock belongs to the open file, not to the process, so two sessions of this
// program exclude each other too, and closing another descriptor of the
// mailbox does not let go of it; other processes' fcntl locks conflict with it.
bool TryLock(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    while (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// A spool file that a failed write cut short ends where the file system or
// the file size limit stopped it: at a block boundary or at the limit, and
// rarely after the From line's and the message's closing CR LF pair. This
// check is made only when the end of the data had to be held back; it errs
// towards a 451, which makes the client send the message again.
bool LooksWhole(const std::string& path, const struct stat& st) {
    if (st.st_size < 4) return false;
    if (st.st_blksize > 0 && st.st_size % st.st_blksize == 0) return false;
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(st.st_size) >= limit.rlim_cur) {
        return false;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char tail[4] = {};
    const bool read = pread(fd, tail, sizeof tail, st.st_size - 4) == 4;
    close(fd);
    return read && std::memcmp(tail, "\r\n\r\n", 4) == 0;
}

class MboxStorage final : public MailStorage {
  public:
    MboxStorage(std::string file, bool fsync)
        : file_(std::move(file)),
          dir_(DirectoryOf(file_)),
          spoolPrefix_("." + BaseNameOf(file_) + "."),
          fsync_(fsync) {}

    bool Prepare(std::string* error) override {
        if (!MakeDirectories(dir_, error)) return false;
        const int fd = open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            *error = "cannot open the mailbox " + file_ + ": " + std::strerror(errno);
            return false;
        }
        close(fd);
        RemoveFilesIf(dir_, [this](const std::string& name) {
            return name.rfind(spoolPrefix_, 0) == 0 && name.size() > 6 &&
                   name.compare(name.size() - 6, 6, ".spool") == 0 && MadeByEndedProcess(name);
        });
        return true;
    }
    bool AddFromLine() const override { return true; }

    void Begin(const std::string&, PendingMessage& message) override {
        // The From line the component writes carries the envelope's sender.
        message = PendingMessage{};
        do {
            message.name = NextUniqueName();
            message.path = dir_ + "/" + spoolPrefix_ + message.name + ".spool";
        } while (PathExists(message.path));
        bool made = CreateFileWith(message.path, "");
        if (!made && errno == ENOENT) {
            std::string ignored;
            made = MakeDirectories(dir_, &ignored) && CreateFileWith(message.path, "");
        }
        if (!made) message.failure = "cannot make " + message.path + ": " + std::strerror(errno);
    }

    FinishResult Finish(PendingMessage& message, bool afterWait, std::string* error) override {
        if (!message.failure.empty()) {
            *error = message.failure;
            return FinishResult::Failed;
        }
        struct stat spool {};
        if (stat(message.path.c_str(), &spool) != 0) {
            std::string ignored;
            MakeDirectories(dir_, &ignored);
            *error = message.path + " is gone (the mailbox's directory was removed?)";
            return FinishResult::Failed;
        }
        message.size = spool.st_size;
        if (afterWait && !LooksWhole(message.path, spool)) {
            *error = "cannot tell that " + message.path + " was written whole";
            return FinishResult::Failed;
        }
        if (fsync_ && !SyncPath(message.path, false)) {
            *error = "cannot flush " + message.path + ": " + std::strerror(errno);
            return FinishResult::Failed;
        }
        const int box = open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (box < 0) {
            *error = "cannot open the mailbox " + file_ + ": " + std::strerror(errno);
            return FinishResult::Failed;
        }
        if (!TryLock(box, F_WRLCK)) {
            const int saved = errno;
            close(box);
            if (saved == EAGAIN || saved == EACCES) return FinishResult::Busy;
            *error = "cannot lock the mailbox " + file_ + ": " + std::strerror(saved);
            return FinishResult::Failed;
        }
        struct stat st {};
        if (fstat(box, &st) != 0) {
            *error = "cannot read the size of " + file_ + ": " + std::strerror(errno);
            close(box);  // closing lets go of the lock
            return FinishResult::Failed;
        }
        // Room for the whole message, beyond the end so readers see nothing
        // of it: a full disk shows here, before anything is appended.
        if (spool.st_size > 0 &&
            fallocate(box, FALLOC_FL_KEEP_SIZE, st.st_size, spool.st_size) != 0 &&
            errno != EOPNOTSUPP && errno != ENOSYS) {
            *error = "no room in " + file_ + " for the message: " + std::strerror(errno);
            close(box);
            return FinishResult::Failed;
        }
        message.boxFd = box;
        message.boxSize = st.st_size;
        message.boxReserved = spool.st_size;
        return FinishResult::Ready;
    }

    bool Commit(PendingMessage& message, std::string* where, std::string* error) override {
        const int spool = open(message.path.c_str(), O_RDONLY | O_CLOEXEC);
        bool ok = spool >= 0 && message.boxFd >= 0 && CopyAll(spool, message.boxFd) &&
                  (!fsync_ || fsync(message.boxFd) == 0);
        if (!ok) *error = "cannot append to the mailbox " + file_ + ": " + std::strerror(errno);
        if (spool >= 0) close(spool);
        if (ok) {
            Release(message, false);
            RemoveFile(message.path);
            *where = file_;
        } else {
            Discard(message);
        }
        return ok;
    }

    void Discard(PendingMessage& message) override {
        Release(message, true);
        RemoveFile(message.path);
    }

  private:
    // Lets go of the mailbox; `cutBack`: first back to its size before the message.
    void Release(PendingMessage& message, bool cutBack) {
        if (message.boxFd < 0) return;
        if (cutBack) {
            struct stat st {};
            if (fstat(message.boxFd, &st) == 0 && st.st_size != message.boxSize) {
                (void)!ftruncate(message.boxFd, message.boxSize);
                if (fsync_) fsync(message.boxFd);
            }
            // The room reserved beyond the end.
            fallocate(message.boxFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, message.boxSize,
                      message.boxReserved);
        }
        close(message.boxFd);  // and with it the lock
        message.boxFd = -1;
    }

    std::string file_;
    std::string dir_;
    std::string spoolPrefix_;
    bool fsync_;
};

}  // namespace

std::unique_ptr<MailStorage> MakeMboxStorage(const StorageSettings& settings) {
    return std::make_unique<MboxStorage>(settings.path, settings.fsync);
}

}  // namespace ovt::host
