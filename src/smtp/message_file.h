// The file a message is received into, written through a buffer that is held
// only while the file is open (taken from a per-thread pool, so that a message
// costs no allocation of its own and an idle session holds none); whoever reads the message's file
// first flushes what is buffered. Any failed or short write, or a failed close, is remembered: such
// a message is not accepted.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace ovt::smtp {

class MessageFile {
  public:
    static constexpr size_t kBufferSize = 65536;

    MessageFile() = default;
    ~MessageFile();
    MessageFile(const MessageFile&) = delete;
    MessageFile& operator=(const MessageFile&) = delete;

    // Opens (creating with mode 0600) for writing, appending or truncating.
    // `knownEmpty` says the file was just made empty, so it needs no truncating.
    // Appending, the file's length now is where Discard cuts it back to.
    bool Open(const std::string& path, bool append, bool knownEmpty = false);
    // Writes through a descriptor someone else opened and closes: Close
    // flushes, and leaves it open.
    void Attach(int fd);
    bool is_open() const { return fd_ >= 0; }
    void Write(std::string_view bytes);
    // Nothing more reaches the file, as after a failed write.
    void Abandon() { failed_ = true; }
    // Flushes and closes; false when any byte did not reach the file.
    bool Close();
    // The message is not kept: a file opened for appending is cut back to
    // the length it had when it was opened, so that it holds what it held
    // before this message, and closed (nothing buffered is written). Any
    // other file is closed as by Close: a replaced file is the host's, a
    // descriptor too.
    void Discard();
    // Hands what is buffered to the file; false when any byte did not reach it.
    bool Flush();

  private:
    int fd_ = -1;
    bool owned_ = true;  // Close closes fd_
    bool failed_ = false;
    int64_t appendStart_ = -1;  // the length Discard cuts back to; -1: not appending
    void ReturnBuffer();
    std::unique_ptr<char[]> buffer_;
    size_t used_ = 0;
};

}  // namespace ovt::smtp
