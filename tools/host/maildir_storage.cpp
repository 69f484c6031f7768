// --maildir: a message is written under tmp/ and moved into new/ once accepted.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file_ops.h"
#include "mail_storage.h"
#include "unique_name.h"

namespace ovt::host {
namespace {

// Begin picks a name and a path under tmp/, then either Commit flushes that file and renames it
// into new/, or Discard removes it. The PendingMessage carries name and path between these calls,
// while the object holds just the directory and host name. Prepare has to run first, since Begin
// makes no directories.
class MaildirStorage final : public MailStorage {
  public:
    explicit MaildirStorage(std::string dir)
        : dir_(std::move(dir)), hostname_(HostnameForFileNames()) {}

    bool Prepare(std::string* error) override {
        // The empty entry is the maildir itself: "/m" gives /m, /m/tmp, /m/new, /m/cur.
        for (const char* sub : {"", "/tmp", "/new", "/cur"}) {
            if (!MakeDirectories(dir_ + sub, error)) return false;
        }
        return true;
    }
    bool AddFromLine() const override { return false; }

    PendingMessage Begin() override {
        PendingMessage message;
        // Checked in new/ too, because rename() silently replaces an existing target.
        do {
            message.name = NextUniqueName() + "." + hostname_;
            message.path = dir_ + "/tmp/" + message.name;
        } while (PathExists(message.path) || PathExists(NewPath(message)));
        return message;
    }

    bool Commit(const PendingMessage& message, std::string* where, std::string* error) override {
        const std::string target = NewPath(message);
        // Flushed before the rename, so a crash cannot leave a name in new/ whose data never
        // reached the disk.
        if (!SyncPath(message.path, false)) {
            *error = "cannot flush " + message.path;
            return false;
        }
        if (std::rename(message.path.c_str(), target.c_str()) != 0) {
            *error = "cannot move " + message.path + " into new/: " + std::strerror(errno);
            return false;
        }
        // Flushes the directory entry the rename made.
        SyncPath(dir_ + "/new", true);
        *where = target;
        return true;
    }

    void Discard(const PendingMessage& message) override { RemoveFile(message.path); }

  private:
    std::string NewPath(const PendingMessage& message) const {
        return dir_ + "/new/" + message.name;
    }

    std::string dir_;
    std::string hostname_;
};

}  // namespace

std::unique_ptr<MailStorage> MakeMaildirStorage(std::string dir) {
    return std::make_unique<MaildirStorage>(std::move(dir));
}

}  // namespace ovt::host
