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
//
// The component writes CR LF line ends; the mailbox gets LF, as every mail
// reader here expects. What a kill in the middle of an append leaves is
// mended twice over: while the append runs, the spool file is named after
// the mailbox's size before it (.MAILBOX.NAME.at-SIZE.append), so the next
// start finds exactly where that message began; and before every append the
// mailbox must end where a message may begin (mbox_file.h), else its tail
// since the last From line is set apart. What is set apart goes to a file
// beside the mailbox, never lost: it was never acknowledged.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "storage/file_ops.h"
#include "storage/mail_storage.h"
#include "storage/mbox_file.h"
#include "storage/unique_name.h"

namespace ovt::host {
namespace {

constexpr std::string_view kSpoolSuffix = ".spool";
constexpr std::string_view kAppendSuffix = ".append";
constexpr std::string_view kSizeMark = ".at-";

bool AppendWithLfLineEnds(int from, int to) {
    return ReadWithLfLineEnds(
        from, [to](const char* data, size_t size) { return WriteAll(to, data, size); });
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

// How long the start waits for a mailbox that another program has locked
// before it leaves the mending to the first append.
constexpr auto kStartLockWait = std::chrono::seconds(2);

class MboxStorage final : public MailStorage {
  public:
    MboxStorage(std::string file, bool fsync)
        : file_(std::move(file)),
          dir_(DirectoryOf(file_)),
          spoolPrefix_("." + BaseNameOf(file_) + "."),
          fsync_(fsync) {}

    bool Prepare(std::string* error) override {
        if (!MakeDirectories(dir_, error)) return false;
        const int box = OpenMailbox(error);
        if (box < 0) return false;
        bool locked = TryLock(box, F_WRLCK);
        for (const auto until = std::chrono::steady_clock::now() + kStartLockWait;
             !locked && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            locked = TryLock(box, F_WRLCK);
        }
        bool ok = true;
        if (locked) {
            MendEndedAppends(box);
            struct stat st {};
            ok = fstat(box, &st) == 0 && MendTail(box, &st.st_size, error);
        } else {
            Note("the mailbox " + file_ +
                 " is locked by another program: its end is checked before the first append");
        }
        close(box);  // and with it the lock
        if (!ok) return false;
        RemoveFilesIf(dir_, [this](const std::string& name) {
            return IsOurs(name, kSpoolSuffix) &&
                   MadeByEndedProcess(name.substr(spoolPrefix_.size()));
        });
        return true;
    }
    bool AddFromLine() const override { return true; }

    void Begin(const std::string& head, PendingMessage& message) override {
        // The From line the component writes carries the envelope's sender;
        // the program's lines go after it once the data is in.
        message = PendingMessage{};
        message.afterFromLine = head;
        do {
            message.name = NextUniqueName();
            message.path = dir_ + "/" + spoolPrefix_ + message.name + std::string(kSpoolSuffix);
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
        if (!message.afterFromLine.empty()) {
            if (!InsertAfterFirstLine(message.path, message.afterFromLine) ||
                stat(message.path.c_str(), &spool) != 0) {
                *error = "cannot complete " + message.path + ": " + std::strerror(errno);
                return FinishResult::Failed;
            }
            // Once: a mailbox that is busy brings the message here again.
            message.afterFromLine.clear();
            message.size = spool.st_size;
        }
        if (fsync_ && !SyncPath(message.path, false)) {
            *error = "cannot flush " + message.path + ": " + std::strerror(errno);
            return FinishResult::Failed;
        }
        const int box = OpenMailbox(error);
        if (box < 0) return FinishResult::Failed;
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
        // The message must not run on from a cut tail another writer left.
        if (!MendTail(box, &st.st_size, error)) {
            close(box);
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
        // While the append runs, the spool file's name says where the
        // message begins in the mailbox (see MendEndedAppends).
        const std::string marker = dir_ + "/" + spoolPrefix_ + message.name +
                                   std::string(kSizeMark) + std::to_string(message.boxSize) +
                                   std::string(kAppendSuffix);
        bool ok = std::rename(message.path.c_str(), marker.c_str()) == 0;
        if (ok) message.path = marker;
        const int spool = ok ? open(message.path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        ok = spool >= 0 && message.boxFd >= 0 && AppendWithLfLineEnds(spool, message.boxFd) &&
             (!fsync_ || fsync(message.boxFd) == 0);
        if (!ok) *error = "cannot append to the mailbox " + file_ + ": " + std::strerror(errno);
        if (spool >= 0) close(spool);
        if (ok) {
            // The name goes before the lock: the next append is another's.
            RemoveFile(message.path);
            Release(message, false);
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

    std::vector<std::string> TakeNotes() override {
        const std::lock_guard<std::mutex> hold(notesMutex_);
        return std::exchange(notes_, {});
    }

  private:
    int OpenMailbox(std::string* error) const {
        const int box = open(file_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (box < 0) *error = "cannot open the mailbox " + file_ + ": " + std::strerror(errno);
        return box;
    }

    bool IsOurs(const std::string& name, std::string_view suffix) const {
        return name.size() > spoolPrefix_.size() + suffix.size() &&
               name.rfind(spoolPrefix_, 0) == 0 && name.ends_with(suffix);
    }

    void Note(std::string line) {
        const std::lock_guard<std::mutex> hold(notesMutex_);
        notes_.push_back(std::move(line));
    }

    // With the mailbox locked, before anything is appended: a mailbox that
    // does not end where a message may begin has its tail since its last
    // From line set apart. False when it cannot be mended (nothing in it
    // looks like a message, or the tail cannot be moved).
    bool MendTail(int box, off_t* size, std::string* error) {
        if (EndsWhereAMessageMayBegin(box, *size)) return true;
        const std::optional<off_t> start = LastMessageStart(box, *size);
        if (!start) {
            *error = "the mailbox " + file_ +
                     " does not end with an empty line and has no From line to cut back to: "
                     "it is not a mailbox this program can append to";
            return false;
        }
        std::string savedTo;
        if (!SetTailApart(box, *start, *size, file_, fsync_, &savedTo, error)) return false;
        Note("the mailbox " + file_ + " ended in " + std::to_string(*size - *start) +
             " bytes of a message cut short, never acknowledged: set apart in " + savedTo);
        *size = *start;
        return true;
    }

    // With the mailbox locked, at the start: the appends that a process of
    // this program was killed in (their spool file still carries the size
    // the mailbox had before them). What such an append wrote was never
    // acknowledged: set apart, as long as the mailbox still ends in it.
    void MendEndedAppends(int box) {
        std::vector<std::string> markers;
        RemoveFilesIf(dir_, [&](const std::string& name) {
            if (IsOurs(name, kAppendSuffix) && MadeByEndedProcess(name.substr(spoolPrefix_.size())))
                markers.push_back(name);
            return false;
        });
        for (const std::string& name : markers) {
            const std::string path = dir_ + "/" + name;
            const size_t mark = name.rfind(kSizeMark);
            const std::string digits =
                mark == std::string::npos
                    ? std::string()
                    : name.substr(mark + kSizeMark.size(),
                                  name.size() - kAppendSuffix.size() - mark - kSizeMark.size());
            struct stat st {};
            const int spool = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos &&
                spool >= 0 && fstat(box, &st) == 0) {
                const off_t from = std::stoll(digits);
                const TailMatch match = st.st_size > from
                                            ? CompareTailWithMessage(box, from, st.st_size, spool)
                                            : TailMatch::Other;
                std::string savedTo, error;
                if (st.st_size <= from) {
                    // Killed before anything reached the mailbox.
                } else if (match == TailMatch::PartOrAll &&
                           SetTailApart(box, from, st.st_size, file_, fsync_, &savedTo, &error)) {
                    Note("the mailbox " + file_ + " ended in " + std::to_string(st.st_size - from) +
                         " bytes of a message whose append was cut off, never acknowledged: "
                         "set apart in " +
                         savedTo);
                } else {
                    Note("the mailbox " + file_ + " changed after an append was cut off at " +
                         std::to_string(from) + " bytes: left as it is" +
                         (error.empty() ? "" : " (" + error + ")"));
                }
            }
            if (spool >= 0) close(spool);
            RemoveFile(path);
        }
    }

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
    std::mutex notesMutex_;
    std::vector<std::string> notes_;
};

}  // namespace

std::unique_ptr<MailStorage> MakeMboxStorage(const StorageSettings& settings) {
    return std::make_unique<MboxStorage>(settings.path, settings.fsync);
}

}  // namespace ovt::host
