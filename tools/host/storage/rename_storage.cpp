// --dir and --maildir: a message is written under a name no reader takes
// for a message (a dot file ending in .tmp beside the .eml files, or a file
// in the Maildir's tmp/), flushed to the disk, and renamed to its final name
// only when it is accepted.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "storage/file_ops.h"
#include "storage/mail_storage.h"
#include "storage/unique_name.h"

namespace ovt::host {
namespace {

struct Layout {
    std::string tempDir;                   // where messages are written
    std::string finalDir;                  // where accepted ones go
    std::vector<std::string> directories;  // made at the start, and again when gone
    std::string tempPrefix, tempSuffix;    // around the unique name, in tempDir
    std::string finalSuffix;               // after the unique name, in finalDir
};

class RenameStorage final : public MailStorage {
  public:
    RenameStorage(Layout layout, bool fsync) : layout_(std::move(layout)), fsync_(fsync) {}

    bool Prepare(std::string* error) override {
        if (!MakeAll(error)) return false;
        RemoveFilesIf(layout_.tempDir, [this](const std::string& name) {
            return IsTempName(name) && MadeByEndedProcess(name);
        });
        return true;
    }
    bool AddFromLine() const override { return false; }

    PendingMessage Begin(const std::string& head) override {
        PendingMessage message;
        do {
            message.name = NextUniqueName() + layout_.finalSuffix;
            message.path =
                layout_.tempDir + "/" + layout_.tempPrefix + message.name + layout_.tempSuffix;
        } while (PathExists(message.path) || PathExists(FinalPath(message)));
        bool made = CreateFileWith(message.path, head);
        if (!made && errno == ENOENT) {
            // The storage directory was removed: make it again.
            std::string ignored;
            made = MakeAll(&ignored) && CreateFileWith(message.path, head);
        }
        if (!made) message.failure = "cannot make " + message.path + ": " + std::strerror(errno);
        return message;
    }

    FinishResult Finish(PendingMessage& message, bool, std::string* error) override {
        if (!message.failure.empty()) {
            *error = message.failure;
            return FinishResult::Failed;
        }
        struct stat st {};
        if (stat(message.path.c_str(), &st) != 0) {
            std::string ignored;
            MakeAll(&ignored);
            *error = message.path + " is gone (the storage directory was removed?)";
            return FinishResult::Failed;
        }
        // Where the message is to go must be there: checked (and made again)
        // now, while the client can still be told to try later.
        if (!MakeAll(error)) return FinishResult::Failed;
        message.size = st.st_size;
        if (fsync_ && !SyncPath(message.path, false)) {
            *error = "cannot flush " + message.path + ": " + std::strerror(errno);
            return FinishResult::Failed;
        }
        return FinishResult::Ready;
    }

    bool Commit(PendingMessage& message, std::string* where, std::string* error) override {
        const std::string target = FinalPath(message);
        if (std::rename(message.path.c_str(), target.c_str()) != 0) {
            *error =
                "cannot rename " + message.path + " to " + target + ": " + std::strerror(errno);
            return false;
        }
        if (fsync_ && !SyncPath(layout_.finalDir, true)) {
            *error = "cannot flush the directory " + layout_.finalDir + ": " + std::strerror(errno);
            // The message is under its final name but may not survive a crash:
            // take it back, the client will send it again.
            std::rename(target.c_str(), message.path.c_str());
            return false;
        }
        *where = target;
        return true;
    }

    void Discard(PendingMessage& message) override { RemoveFile(message.path); }

  private:
    bool MakeAll(std::string* error) {
        for (const std::string& dir : layout_.directories) {
            if (!MakeDirectories(dir, error)) return false;
        }
        return true;
    }
    bool IsTempName(const std::string& name) const {
        const std::string& prefix = layout_.tempPrefix;
        const std::string suffix = layout_.finalSuffix + layout_.tempSuffix;
        return name.size() > prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
               name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
    std::string FinalPath(const PendingMessage& message) const {
        return layout_.finalDir + "/" + message.name;
    }

    Layout layout_;
    bool fsync_;
};

}  // namespace

std::unique_ptr<MailStorage> MakeDirStorage(const StorageSettings& settings) {
    Layout layout;
    layout.tempDir = layout.finalDir = settings.path;
    layout.directories = {settings.path};
    layout.tempPrefix = ".";
    layout.tempSuffix = ".tmp";
    layout.finalSuffix = ".eml";
    return std::make_unique<RenameStorage>(std::move(layout), settings.fsync);
}

std::unique_ptr<MailStorage> MakeMaildirStorage(const StorageSettings& settings) {
    const std::string& dir = settings.path;
    Layout layout;
    layout.tempDir = dir + "/tmp";
    layout.finalDir = dir + "/new";
    layout.directories = {dir, dir + "/tmp", dir + "/new", dir + "/cur"};
    // Other programs may deliver into the same Maildir: only names of this
    // host count as left over.
    layout.finalSuffix = "." + HostnameForFileNames();
    return std::make_unique<RenameStorage>(std::move(layout), settings.fsync);
}

std::unique_ptr<MailStorage> MakeStorage(const StorageSettings& settings) {
    switch (settings.mode) {
        case StorageMode::Maildir:
            return MakeMaildirStorage(settings);
        case StorageMode::Mbox:
            return MakeMboxStorage(settings);
        case StorageMode::Dir:
            break;
    }
    return MakeDirStorage(settings);
}

}  // namespace ovt::host
