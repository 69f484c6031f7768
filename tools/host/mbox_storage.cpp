// --mbox: every accepted message appended to one mailbox file.
//
// The component writes lines as they arrive, so two clients in their data
// phase at the same time would interleave their lines in a shared file, and a
// client that goes away halfway would leave half a message in it. Each
// message is therefore written (From line included) into a spool file of its
// own next to the mailbox, and appended to the mailbox in one piece when it
// is accepted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_ops.h"
#include "mail_storage.h"
#include "unique_name.h"

namespace ovt::host {
namespace {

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

bool CopyAll(int from, int to) {
    char buffer[65536];
    while (true) {
        const ssize_t n = read(from, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (!WriteAll(to, buffer, static_cast<size_t>(n))) return false;
    }
}

bool LockWhole(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    while (fcntl(fd, F_SETLKW, &lock) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

class MboxStorage final : public MailStorage {
  public:
    explicit MboxStorage(std::string file)
        : file_(std::move(file)),
          spoolPrefix_(DirectoryOf(file_) + "/." + BaseNameOf(file_) + ".") {}

    bool Prepare(std::string* error) override {
        const int fd = open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            *error = "cannot open the mailbox " + file_ + ": " + std::strerror(errno);
            return false;
        }
        close(fd);
        return true;
    }
    bool AddFromLine() const override { return true; }

    PendingMessage Begin() override {
        PendingMessage message;
        do {
            message.name = NextUniqueName();
            message.path = spoolPrefix_ + message.name + ".spool";
        } while (PathExists(message.path));
        return message;
    }

    bool Commit(const PendingMessage& message, std::string* where, std::string* error) override {
        const int spool = open(message.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (spool < 0) {
            *error = "cannot read " + message.path + ": " + std::strerror(errno);
            return false;
        }
        const int box = open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (box < 0) {
            *error = "cannot open the mailbox " + file_ + ": " + std::strerror(errno);
            close(spool);
            return false;
        }
        // Readers that lock the mailbox see it either without or with the whole message.
        bool ok = LockWhole(box, F_WRLCK);
        struct stat st {};
        ok = ok && fstat(box, &st) == 0;
        if (ok && !(CopyAll(spool, box) && fsync(box) == 0)) {
            const int saved = errno;
            (void)!ftruncate(box, st.st_size);  // no partial message stays behind
            errno = saved;
            ok = false;
        }
        if (!ok) *error = "cannot append to the mailbox " + file_ + ": " + std::strerror(errno);
        LockWhole(box, F_UNLCK);
        close(box);
        close(spool);
        RemoveFile(message.path);
        if (ok) *where = file_;
        return ok;
    }

    void Discard(const PendingMessage& message) override { RemoveFile(message.path); }

  private:
    std::string file_;
    std::string spoolPrefix_;
};

}  // namespace

std::unique_ptr<MailStorage> MakeMboxStorage(std::string file) {
    return std::make_unique<MboxStorage>(std::move(file));
}

}  // namespace ovt::host
