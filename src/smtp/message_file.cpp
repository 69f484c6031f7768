#include "smtp/message_file.h"

#include "platform/system/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ovt::smtp {

using platform::WriteAll;

namespace {
// The files of this thread that hold buffered bytes.
std::vector<MessageFile*>& PendingFiles() {
    thread_local std::vector<MessageFile*> files;
    return files;
}
}  // namespace

void MessageFile::MarkPending() {
    if (pending_) return;
    pending_ = true;
    PendingFiles().push_back(this);
}

void MessageFile::UnmarkPending() {
    if (!pending_) return;
    pending_ = false;
    auto& files = PendingFiles();
    for (size_t i = 0; i < files.size(); ++i) {
        if (files[i] == this) {
            files[i] = files.back();
            files.pop_back();
            break;
        }
    }
}

void MessageFile::FlushPending() {
    auto& files = PendingFiles();
    while (!files.empty()) files.back()->Flush();
}

MessageFile::~MessageFile() {
    if (fd_ >= 0) Close();
    UnmarkPending();
}

bool MessageFile::Open(const std::string& path, bool append) {
    if (fd_ >= 0) Close();
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : 0);
    fd_ = ::open(path.c_str(), flags, 0600);
    failed_ = false;
    used_ = 0;
    if (fd_ < 0) return false;
    // Replacing: only a file that holds bytes is truncated. Truncating an empty
    // file changes nothing, but some file systems then write the file out at
    // its close, which costs the server thread milliseconds per message.
    struct stat st {};
    if (!append && ::fstat(fd_, &st) == 0 && st.st_size > 0 && ::ftruncate(fd_, 0) != 0) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    buffer_.reset(new char[kBufferSize]);
    return true;
}

void MessageFile::Flush() {
    UnmarkPending();
    if (fd_ < 0 || used_ == 0) return;
    if (!failed_ && !WriteAll(fd_, buffer_.get(), used_)) failed_ = true;
    used_ = 0;
}

void MessageFile::Write(std::string_view bytes) {
    if (fd_ < 0 || failed_) return;
    if (used_ + bytes.size() > kBufferSize) Flush();
    if (bytes.size() >= kBufferSize) {
        if (!failed_ && !WriteAll(fd_, bytes.data(), bytes.size())) failed_ = true;
        return;
    }
    std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    MarkPending();
}

bool MessageFile::Close() {
    if (fd_ < 0) return !failed_;
    Flush();
    if (::close(fd_) != 0) failed_ = true;
    fd_ = -1;
    buffer_.reset();
    return !failed_;
}

}  // namespace ovt::smtp
