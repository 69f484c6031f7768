// --dir and --maildir: a message is written under a name no reader takes
// for a message (a dot file ending in .tmp beside the .eml files, or a file
// in the Maildir's tmp/), flushed to the disk, and renamed to its final name
// only when it is accepted. The directories are opened once: files are made
// and renamed relative to them, and the directory flush needs no open. The
// file made for a message stays open until it is stored or removed, so its
// flush needs no open either.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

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

    void Begin(const std::string& head, PendingMessage& message) override {
        message.failure.clear();
        message.size = 0;
        message.fd = -1;
        bool remade = false;
        for (int attempt = 0; attempt < 8; ++attempt) {
            NameMessage(message);
            message.fd = open(message.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (message.fd >= 0) break;
            if (errno == EEXIST) continue;  // never for names of a living process: try another
            if (errno != ENOENT || remade) break;
            // The storage directory was removed: make it again, once.
            remade = true;
            std::string ignored;
            if (!MakeAll(&ignored)) break;
        }
        if (message.fd < 0) {
            message.failure = "cannot make " + message.path + ": " + std::strerror(errno);
            return;
        }
        if (!WriteAll(message.fd, head.data(), head.size())) {
            message.failure = "cannot write " + message.path + ": " + std::strerror(errno);
            Discard(message);
        }
    }

    FinishResult Finish(PendingMessage& message, bool, std::string* error) override {
        if (!message.failure.empty()) {
            *error = message.failure;
            return FinishResult::Failed;
        }
        // The file has been open since it was made: its flush needs no name.
        if (fsync_ && fsync(message.fd) != 0) {
            *error = "cannot flush " + message.path + ": " + std::strerror(errno);
            return FinishResult::Failed;
        }
        return FinishResult::Ready;
    }

    bool Commit(PendingMessage& message, std::string* where, std::string* error) override {
        // `where` names the target from the start: the caller's string, whose room is reused.
        if (!Link(message, *where, error)) return false;
        // The directory is opened for its flush each time: its name may
        // stand for another directory than at the start (moved, mounted over).
        if (fsync_ && !SyncPath(layout_.finalDir, true)) {
            *error = "cannot flush the directory " + layout_.finalDir + ": " + std::strerror(errno);
            // The message is under its final name but may not survive a crash:
            // take it back, the client will send it again.
            rename(where->c_str(), message.path.c_str());
            return false;
        }
        close(message.fd);
        message.fd = -1;
        return true;
    }

    void Discard(PendingMessage& message) override {
        if (message.fd >= 0) {
            close(message.fd);
            message.fd = -1;
            unlink(message.path.c_str());
        }
    }

  private:
    // A new unique name in `message`: `name` and the full `path` of its
    // temporary file, both written over what they held.
    void NameMessage(PendingMessage& message) const {
        NextUniqueName(message.name);
        message.name += layout_.finalSuffix;
        message.path.assign(layout_.tempDir);
        message.path += '/';
        message.path += layout_.tempPrefix;
        message.path += message.name;
        message.path += layout_.tempSuffix;
    }

    // Renames the message's file to its final name, which nothing may have
    // (RENAME_NOREPLACE: never a probe before).
    bool Link(PendingMessage& message, std::string& target, std::string* error) {
        target.assign(layout_.finalDir);
        target += '/';
        target += message.name;
        int rc =
            renameat2(AT_FDCWD, message.path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without RENAME_NOREPLACE: the unique name is relied on alone.
            rc = rename(message.path.c_str(), target.c_str());
        }
        if (rc == 0) return true;
        const int saved = errno;
        if (saved == ENOENT) {
            // A directory was removed: made again for the next messages.
            std::string ignored;
            MakeAll(&ignored);
        }
        *error = "cannot rename " + message.path + " to " + target + ": " + std::strerror(saved);
        return false;
    }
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
