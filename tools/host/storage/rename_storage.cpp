// --dir and --maildir. A message is made as a file without a name in the
// directory it is stored in (O_TMPFILE), flushed to the disk, and linked
// under its final name only when it is accepted: a reader never sees part
// of a message, a killed run leaves nothing behind, and a message costs one
// change of the directory (the link) instead of two (a create and a rename),
// so the threads wait less for the directory's lock. Where the file system
// cannot do that (found at the start), the message is written under a name
// no reader takes for a message (a dot file ending in .tmp beside the .eml
// files, or a file in the Maildir's tmp/) and renamed.
//
// The directories are opened once, as a queue manager changes into its
// queue directory: files are made, linked, renamed and flushed relative to
// them, so a directory moved away or mounted over after the start goes on
// being the one written until something fails there; the next message then
// makes and opens the directories again. The file made for a message stays
// open until it is stored or removed, so its flush needs no open either.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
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
    ~RenameStorage() override {
        if (tempDirFd_ >= 0) close(tempDirFd_);
        if (finalDirFd_ >= 0 && finalDirFd_ != tempDirFd_) close(finalDirFd_);
    }

    bool Prepare(std::string* error) override {
        if (!MakeAll(error) || !OpenDirectories(error)) return false;
        RemoveFilesIf(layout_.tempDir, [this](const std::string& name) {
            return IsTempName(name) && MadeByEndedProcess(name);
        });
        unnamed_ = UnnamedFilesWork();
        return true;
    }
    bool AddFromLine() const override { return false; }

    void Begin(const std::string& head, PendingMessage& message) override {
        message.failure.clear();
        message.size = 0;
        message.fd = -1;
        // Read before it is reset: a write on every message would move the
        // flag's cache line between the threads.
        if (reopen_.load(std::memory_order_relaxed) && reopen_.exchange(false)) {
            std::string ignored;
            if (MakeAll(&ignored)) OpenDirectories(&ignored);
        }
        bool remade = false;
        for (int attempt = 0; attempt < 8; ++attempt) {
            NameMessage(message);
            message.fd = unnamed_ ? openat(finalDirFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)
                                  : openat(tempDirFd_, TempName(message),
                                           O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (message.fd >= 0) break;
            if (errno == EEXIST) continue;  // never for names of a living process: try another
            if (errno != ENOENT || remade) break;
            // The storage directory was removed: make it again, once.
            remade = true;
            std::string ignored;
            if (!MakeAll(&ignored) || !OpenDirectories(&ignored)) break;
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
        // The flush comes with the final step (Commit, CommitGroup).
        return FinishResult::Ready;
    }

    bool Commit(PendingMessage& message, std::string* where, std::string* error) override {
        // The file has been open since it was made: its flush needs no name.
        if (fsync_ && fsync(message.fd) != 0) {
            *error = "cannot flush " + message.path + ": " + std::strerror(errno);
            return false;
        }
        if (!Link(message, error)) return false;
        if (fsync_ && fsync(finalDirFd_) != 0) {
            *error = "cannot flush the directory " + layout_.finalDir + ": " + std::strerror(errno);
            // The message is under its final name but may not survive a crash:
            // take it back, the client will send it again.
            TakeBack(message);
            reopen_ = true;
            return false;
        }
        close(message.fd);
        message.fd = -1;
        // The caller's string, whose room is reused.
        where->assign(layout_.finalDir);
        *where += '/';
        *where += message.name;
        return true;
    }

    // Only what flushes is worth a thread: without flushes the final step
    // is a link, which the loop does at once.
    bool CommitsInGroups() const override { return fsync_; }

    void CommitGroup(std::vector<CommitEntry>& entries) override {
        bool linked = false;
        for (CommitEntry& entry : entries) {
            PendingMessage& message = entry.message;
            if (!message.failure.empty()) {
                entry.error = message.failure;
            } else if (fsync_ && fsync(message.fd) != 0) {
                entry.error = "cannot flush " + message.path + ": " + std::strerror(errno);
            } else if (Link(message, &entry.error)) {
                entry.ok = linked = true;
            }
        }
        // One flush of the directory for every name the group made.
        if (linked && fsync_ && fsync(finalDirFd_) != 0) {
            const std::string why =
                "cannot flush the directory " + layout_.finalDir + ": " + std::strerror(errno);
            for (CommitEntry& entry : entries) {
                if (!entry.ok) continue;
                TakeBack(entry.message);
                entry.ok = false;
                entry.error = why;
            }
            reopen_ = true;
        }
        for (CommitEntry& entry : entries) {
            if (!entry.ok) {
                Discard(entry.message);
                continue;
            }
            close(entry.message.fd);
            entry.message.fd = -1;
            entry.where.assign(layout_.finalDir);
            entry.where += '/';
            entry.where += entry.message.name;
        }
    }

    void Discard(PendingMessage& message) override {
        if (message.fd < 0) return;
        close(message.fd);  // an unnamed file goes with its last descriptor
        message.fd = -1;
        if (!unnamed_) unlinkat(tempDirFd_, TempName(message), 0);
    }

  private:
    // A new unique name in `message`: `name`, and in `path` the temporary
    // file's (the final one for an unnamed file, which has no other), both
    // written over what they held.
    void NameMessage(PendingMessage& message) const {
        NextUniqueName(message.name);
        message.name += layout_.finalSuffix;
        if (unnamed_) {
            message.path.assign(layout_.finalDir);
            message.path += '/';
            message.path += message.name;
            return;
        }
        message.path.assign(layout_.tempDir);
        message.path += '/';
        message.path += layout_.tempPrefix;
        message.path += message.name;
        message.path += layout_.tempSuffix;
    }
    // A message given its final name whose directory flush failed: the name
    // goes again (the message may not survive a crash; the client sends it
    // again).
    void TakeBack(const PendingMessage& message) const {
        if (unnamed_) {
            unlinkat(finalDirFd_, message.name.c_str(), 0);
        } else {
            renameat(finalDirFd_, message.name.c_str(), tempDirFd_, TempName(message));
        }
    }
    // The temporary file's name inside the temporary directory.
    const char* TempName(const PendingMessage& message) const {
        return message.path.c_str() + layout_.tempDir.size() + 1;
    }
    // Gives the message's file its final name, which nothing may have (the
    // link fails, or RENAME_NOREPLACE: never a probe before).
    bool Link(PendingMessage& message, std::string* error) {
        int rc = 0;
        for (int attempt = 0; attempt < 8; ++attempt) {
            rc = unnamed_ ? LinkUnnamed(message.fd, message.name.c_str()) : RenameNamed(message);
            if (rc == 0) return true;
            // A name another has (never one of a living process's): an unnamed
            // file takes another; a named one stops, its own name being that.
            if (errno != EEXIST || !unnamed_) break;
            NameMessage(message);
        }
        const int saved = errno;
        // Whatever failed (a directory removed, one mounted over or made
        // read-only), the next message finds the directories the names
        // stand for then: opened again, and one that is gone made at once.
        reopen_ = true;
        if (saved == ENOENT) {
            std::string ignored;
            MakeAll(&ignored);
        }
        *error = "cannot store " + message.path + " in " + layout_.finalDir + ": " +
                 std::strerror(saved);
        return false;
    }
    // Links the open unnamed file `fd` as `name` in the final directory,
    // through its /proc/self/fd entry (linkat's AT_EMPTY_PATH needs a
    // privilege the program does not have).
    int LinkUnnamed(int fd, const char* name) const {
        char self[32];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        return linkat(AT_FDCWD, self, finalDirFd_, name, AT_SYMLINK_FOLLOW);
    }
    int RenameNamed(const PendingMessage& message) const {
        const char* name = message.name.c_str();
        const int rc =
            renameat2(tempDirFd_, TempName(message), finalDirFd_, name, RENAME_NOREPLACE);
        if (rc == 0 || (errno != EINVAL && errno != ENOSYS)) return rc;
        // A file system without RENAME_NOREPLACE: the unique name is relied on alone.
        return renameat(tempDirFd_, TempName(message), finalDirFd_, name);
    }
    // Whether unnamed files can be made and linked in the final directory:
    // one is tried, linked under a probe name and removed.
    bool UnnamedFilesWork() const {
        const int fd = openat(finalDirFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const std::string probe = "." + NextUniqueName() + ".probe";
        const bool linked = LinkUnnamed(fd, probe.c_str()) == 0;
        if (linked) unlinkat(finalDirFd_, probe.c_str(), 0);
        close(fd);
        return linked;
    }
    // Opens the two directories. Over descriptors already open the new one
    // takes the old one's number in one step (dup3): other threads may be
    // using it at that moment.
    bool OpenDirectories(std::string* error) {
        if (!OpenDirectory(layout_.tempDir, tempDirFd_, error)) return false;
        if (layout_.finalDir == layout_.tempDir) {
            finalDirFd_ = tempDirFd_;
            return true;
        }
        return OpenDirectory(layout_.finalDir, finalDirFd_, error);
    }
    static bool OpenDirectory(const std::string& dir, int& fd, std::string* error) {
        const int opened = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (opened < 0) {
            *error = "cannot open the directory " + dir + ": " + std::strerror(errno);
            return false;
        }
        if (fd < 0) {
            fd = opened;
        } else {
            dup3(opened, fd, O_CLOEXEC);
            close(opened);
        }
        return true;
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
    bool unnamed_ = false;  // O_TMPFILE and a link, found to work at the start
    int tempDirFd_ = -1;
    int finalDirFd_ = -1;
    // Set by a failed link, rename or flush: the next Begin makes and opens
    // the directories again. Any thread may set it.
    std::atomic<bool> reopen_{false};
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
