// Where accepted messages go. The component writes each message into the
// file the storage names when the message starts. At the end of the data the
// storage first checks what can still fail for a while (the file is there and
// on the disk, the mailbox can be locked and has room); only once the message
// is known to be complete does it put the message under its final name, so no
// partial message ever looks like a stored one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "options/host_options.h"

namespace ovt::host {

struct PendingMessage {
    std::string path;  // the file the component writes
    std::string name;  // the storage's unique name for the message
    // --dir, --maildir: the file, open since it was made, for its flush and
    // its close; -1 for none.
    int fd = -1;
    // Set by Begin when the file could not be made or its first lines not
    // written: the message cannot be stored, whatever the component writes.
    std::string failure;
    // --mbox: the mailbox, open and locked, between Finish and Commit.
    int boxFd = -1;
    off_t boxSize = 0;      // its size before the message
    off_t boxReserved = 0;  // the room reserved beyond that
    off_t size = 0;         // the file's size at the end of the data
    // --mbox: the program's lines (the Received line), put after the
    // component's From line once the data has ended.
    std::string afterFromLine;
};

// One accepted message's final step, run apart from the loop (CommitGroup).
struct CommitEntry {
    PendingMessage message;  // its file, taken over from the session
    void* owner = nullptr;   // the caller's, to find the session again
    uint64_t tag = 0;        // the caller's, to tell the session is still that one
    bool ok = false;         // stored
    std::string where;       // where it went, when stored
    std::string error;       // why not, otherwise
};

// What the end of the data found.
enum class FinishResult {
    Ready,   // the final step can follow once the message is known complete
    Busy,    // the mailbox is locked by another process: try again later
    Failed,  // a temporary failure: the message cannot be stored now
};

struct StorageSettings {
    StorageMode mode = StorageMode::Dir;
    std::string path;
    bool fsync = true;  // flush files and directories to the disk before accepting
};

class MailStorage {
  public:
    virtual ~MailStorage() = default;

    // Creates what the storage needs (the directories are made here, and
    // again only after an operation found them gone) and removes what a
    // crashed run left (files of processes that no longer exist); false with
    // a message when it cannot.
    virtual bool Prepare(std::string* error) = 0;
    // Whether the component is to write its mailbox "From " line.
    virtual bool AddFromLine() const = 0;
    // Names and makes the file for a new message in `message` (whose strings
    // are reused), starting with `head` (the envelope lines; empty for none).
    // Never fails: a failure is kept in the message's `failure`.
    virtual void Begin(const std::string& head, PendingMessage& message) = 0;
    // The component has closed the file at the end of the data. `afterWait`:
    // tried again after Busy, when the end of the data was held back, so the
    // component's own check that every byte reached the file did not run: the
    // storage then checks what it can itself.
    virtual FinishResult Finish(PendingMessage& message, bool afterWait, std::string* error) = 0;
    // After Ready: puts the message in its place. Gives where it went, or
    // false with a message (nothing of the message is then stored).
    virtual bool Commit(PendingMessage& message, std::string* where, std::string* error) = 0;
    // The message was refused or never completed: removes what was written
    // and lets go of the mailbox.
    virtual void Discard(PendingMessage& message) = 0;
    // What the storage mended since the last call (a mailbox's cut tail set
    // apart, say), one line each, for the log; any thread may call it.
    virtual std::vector<std::string> TakeNotes() { return {}; }

    // Whether CommitGroup is to do the final step, off the loop (the storage
    // flushes to the disk and can store in groups).
    virtual bool CommitsInGroups() const { return false; }
    // The final step of accepted messages, on any thread: flushes each file,
    // gives each its final name, and flushes the directory once for all of
    // them (a group commit). What fails is removed; no entry's file is left
    // open. Touches nothing but the entries and their files.
    virtual void CommitGroup(std::vector<CommitEntry>&) {}
};

std::unique_ptr<MailStorage> MakeDirStorage(const StorageSettings& settings);
std::unique_ptr<MailStorage> MakeMaildirStorage(const StorageSettings& settings);
std::unique_ptr<MailStorage> MakeMboxStorage(const StorageSettings& settings);
std::unique_ptr<MailStorage> MakeStorage(const StorageSettings& settings);

}  // namespace ovt::host
