// Where accepted messages go. The component writes each message into the
// file the storage names when the message starts; the storage then puts an
// accepted message in its place, or removes what was written.
#pragma once

#include <memory>
#include <string>

#include "host_options.h"

namespace ovt::host {

struct PendingMessage {
    std::string path;  // the file the component writes
    std::string name;  // the storage's unique name for the message
};

class MailStorage {
  public:
    virtual ~MailStorage() = default;

    // Creates what the storage needs; false with a message when it cannot.
    virtual bool Prepare(std::string* error) = 0;
    // Whether the component is to write its mailbox "From " line.
    virtual bool AddFromLine() const = 0;
    // Names the file for a new message.
    virtual PendingMessage Begin() = 0;
    // The component has closed the file of an accepted message: store it.
    // Gives where it went, or false with a message (the message is then not stored).
    virtual bool Commit(const PendingMessage& message, std::string* where, std::string* error) = 0;
    // The message was refused or never completed: remove what was written.
    virtual void Discard(const PendingMessage& message) = 0;
};

std::unique_ptr<MailStorage> MakeDirStorage(std::string dir);
std::unique_ptr<MailStorage> MakeMaildirStorage(std::string dir);
std::unique_ptr<MailStorage> MakeMboxStorage(std::string file);
std::unique_ptr<MailStorage> MakeStorage(StorageMode mode, const std::string& path);

}  // namespace ovt::host
