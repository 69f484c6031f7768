// --dir: one .eml file per message in a directory.
#include "file_ops.h"
#include "mail_storage.h"
#include "unique_name.h"

namespace ovt::host {
namespace {

// Keeps each message as a file of its own in one directory. Begin() picks a name but creates
// nothing; the file must exist under message.path with its content by the time Commit() flushes it
// and reports its place, while Discard() removes it instead. MakeStorage() chooses between this
// storage and the other two by mode.
class DirStorage final : public MailStorage {
  public:
    explicit DirStorage(std::string dir) : dir_(std::move(dir)) {}

    bool Prepare(std::string* error) override { return MakeDirectories(dir_, error); }
    bool AddFromLine() const override { return false; }

    PendingMessage Begin() override {
        PendingMessage message;
        // Draws new names until one is free, so a message already in the directory keeps its file.
        do {
            message.name = NextUniqueName() + ".eml";
            message.path = dir_ + "/" + message.name;
        } while (PathExists(message.path));
        return message;
    }

    bool Commit(const PendingMessage& message, std::string* where, std::string* error) override {
        if (!SyncPath(message.path, false)) {
            *error = "cannot flush " + message.path;
            return false;
        }
        *where = message.path;
        return true;
    }

    void Discard(const PendingMessage& message) override { RemoveFile(message.path); }

  private:
    std::string dir_;
};

}  // namespace

std::unique_ptr<MailStorage> MakeDirStorage(std::string dir) {
    return std::make_unique<DirStorage>(std::move(dir));
}

std::unique_ptr<MailStorage> MakeStorage(StorageMode mode, const std::string& path) {
    switch (mode) {
        case StorageMode::Maildir:
            return MakeMaildirStorage(path);
        case StorageMode::Mbox:
            return MakeMboxStorage(path);
        case StorageMode::Dir:
            // Leaves the switch so that the function ends in a return even for a value outside the
            // cases.
            break;
    }
    return MakeDirStorage(path);
}

}  // namespace ovt::host
