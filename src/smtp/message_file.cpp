#include "smtp/message_file.h"

#include <cstring>

#include "platform/system/file_io.h"

namespace ovt::smtp {

using platform::kNoFile;
using platform::WriteAll;

MessageFile::~MessageFile() {
    if (fd_ >= 0) Close();
}

bool MessageFile::Open(const std::string& path, bool append) {
    if (fd_ >= 0) Close();
    fd_ = platform::OpenFileForWriting(
        path.c_str(), append ? platform::FileWriteMode::kAppend : platform::FileWriteMode::kKeep);
    failed_ = false;
    used_ = 0;
    if (fd_ == kNoFile) return false;
    // Replacing: only a file that holds bytes is truncated. Truncating an empty
    // file changes nothing, but some file systems then write the file out at
    // its close, which costs the server thread milliseconds per message.
    int64_t size = 0;
    if (!append && platform::GetFileSize(fd_, &size) && size > 0 &&
        !platform::TruncateFile(fd_, 0)) {
        platform::CloseFile(fd_);
        fd_ = kNoFile;
        return false;
    }
    buffer_.reset(new char[kBufferSize]);
    return true;
}

void MessageFile::Flush() {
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
}

bool MessageFile::Close() {
    if (fd_ < 0) return !failed_;
    Flush();
    if (!platform::CloseFile(fd_)) failed_ = true;
    fd_ = kNoFile;
    buffer_.reset();
    return !failed_;
}

}  // namespace ovt::smtp
