#include "smtp/message_file.h"

#include <cstring>
#include <vector>

#include "platform/system/file_io.h"

namespace ovt::smtp {

using platform::kNoFile;
using platform::WriteAll;

namespace {

// Buffers of files that were closed, for the next file opened on this thread.
std::vector<std::unique_ptr<char[]>>& BufferPool() {
    thread_local std::vector<std::unique_ptr<char[]>> pool;
    return pool;
}
constexpr size_t kPooledBuffers = 4;

std::unique_ptr<char[]> TakeBuffer() {
    auto& pool = BufferPool();
    if (pool.empty()) return std::unique_ptr<char[]>(new char[MessageFile::kBufferSize]);
    std::unique_ptr<char[]> buffer = std::move(pool.back());
    pool.pop_back();
    return buffer;
}

}  // namespace

void MessageFile::ReturnBuffer() {
    if (!buffer_) return;
    auto& pool = BufferPool();
    if (pool.size() < kPooledBuffers) {
        pool.push_back(std::move(buffer_));
    } else {
        buffer_.reset();
    }
}

MessageFile::~MessageFile() {
    if (fd_ >= 0) Close();
}

void MessageFile::Attach(int fd) {
    if (fd_ >= 0) Close();
    failed_ = false;
    used_ = 0;
    fd_ = fd;
    owned_ = false;
    appendStart_ = -1;
    if (!buffer_) buffer_ = TakeBuffer();
}

bool MessageFile::Open(const std::string& path, bool append, bool knownEmpty) {
    if (fd_ >= 0) Close();
    failed_ = false;
    owned_ = true;
    used_ = 0;
    // A name nothing has yet is made here, and its file is known to be empty.
    if (!append && !knownEmpty) {
        fd_ = platform::OpenNewFileForWriting(path.c_str());
        knownEmpty = fd_ != kNoFile;
    }
    if (fd_ == kNoFile) {
        fd_ = platform::OpenFileForWriting(path.c_str(), append ? platform::FileWriteMode::kAppend
                                                                : platform::FileWriteMode::kKeep);
    }
    if (fd_ == kNoFile) return false;
    appendStart_ = -1;
    if (append && !platform::GetFileSize(fd_, &appendStart_)) appendStart_ = -1;
    // Replacing: only a file that holds bytes is truncated. Truncating an empty
    // file changes nothing, but some file systems then write the file out at
    // its close, which costs the server thread milliseconds per message.
    int64_t size = 0;
    if (!append && !knownEmpty && platform::GetFileSize(fd_, &size) && size > 0 &&
        !platform::TruncateFile(fd_, 0)) {
        platform::CloseFile(fd_);
        fd_ = kNoFile;
        return false;
    }
    if (!buffer_) buffer_ = TakeBuffer();
    return true;
}

bool MessageFile::Flush() {
    if (fd_ >= 0 && used_ > 0) {
        if (!failed_ && !WriteAll(fd_, buffer_.get(), used_)) failed_ = true;
        used_ = 0;
    }
    return !failed_;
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

void MessageFile::Discard() {
    if (fd_ >= 0 && appendStart_ >= 0) {
        used_ = 0;
        failed_ = true;  // nothing more reaches the file
        platform::TruncateFile(fd_, appendStart_);
    }
    Close();
}

bool MessageFile::Close() {
    if (fd_ < 0) return !failed_;
    Flush();
    if (owned_ && !platform::CloseFile(fd_)) failed_ = true;
    fd_ = kNoFile;
    ReturnBuffer();
    return !failed_;
}

}  // namespace ovt::smtp
