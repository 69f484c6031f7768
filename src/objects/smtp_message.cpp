#include "objects/smtp_message.h"

#include "platform/system/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "objects/text_fields.h"
#include "ovt/text.h"
#include "server/report_error.h"
#include "smtp/message_file.h"

namespace ovt::objects {

using platform::WriteAll;

namespace {

constexpr size_t kReadBlock = 16000;

// The file name as bytes for the file system, up to its first NUL.
std::string PathBytes(const std::u16string& name) {
    return WideToNarrow(std::u16string_view(name.c_str()));
}

std::string TempDirectory() {
    const char* dir = std::getenv("TMPDIR");
    std::string path = (dir != nullptr && *dir != 0) ? dir : "/tmp";
    if (path.back() != '/') path += '/';
    return path;
}

}  // namespace

SmtpMessage::SmtpMessage(IUnknown* outer) : ComObjectRoot(outer) {
    VariantInit(&tag_);
}

SmtpMessage::~SmtpMessage() {
    if (tempFile_ && !filename_.empty()) ::unlink(PathBytes(filename_).c_str());
    VariantClear(&tag_);
}

void* SmtpMessage::FindInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_ISmtpMessage) {
        return static_cast<ISmtpMessage*>(this);
    }
    if (riid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
    return nullptr;
}

HRESULT SmtpMessage::InterfaceSupportsErrorInfo(REFIID riid) {
    return riid == IID_ISmtpMessage ? S_OK : S_FALSE;
}

void SmtpMessage::AssignTempFile() {
    std::string path = TempDirectory() + "SMTXXXXXX.TMP";
    int fd = ::mkostemps(path.data(), 4, O_CLOEXEC);
    if (fd < 0) return;
    ::close(fd);
    SetFilename(NarrowToWide(path));
    tempFile_ = true;
}

void SmtpMessage::MeasureAppendBase() {
    if (!fileAppend_ || filename_.empty()) return;
    int fd = ::open(PathBytes(filename_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        appendBase_ = st.st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(st.st_size);
    }
    ::close(fd);
}

void SmtpMessage::SetFilename(std::u16string name) {
    if (name == filename_) return;
    if (tempFile_ && !filename_.empty()) ::unlink(PathBytes(filename_).c_str());
    tempFile_ = false;
    filename_ = std::move(name);
    appendBase_ = 0;
    MeasureAppendBase();
}

HRESULT SmtpMessage::get_Body(BSTR* value) {
    if (value == nullptr) return E_POINTER;
    *value = nullptr;
    std::string bytes;
    smtp::MessageFile::FlushPending();  // a message being received shows what came so far
    if (!filename_.empty()) {
        int fd = ::open(PathBytes(filename_).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            if (!fileAppend_ || ::lseek(fd, appendBase_, SEEK_SET) >= 0) {
                char block[kReadBlock];
                for (;;) {
                    ssize_t n = ::read(fd, block, sizeof(block));
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) break;
                    bytes.append(block, static_cast<size_t>(n));
                }
            }
            ::close(fd);
        }
    }
    // The whole range is converted at once, so that a character is never split
    // between two blocks.
    std::u16string text = NarrowToWide(bytes);
    *value = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *value != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT SmtpMessage::put_Body(BSTR value) {
    if (filename_.empty()) AssignTempFile();
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (fileAppend_ ? O_APPEND : O_TRUNC);
    int fd = filename_.empty() ? -1 : ::open(PathBytes(filename_).c_str(), flags, 0600);
    if (fd < 0) {
        return server::ReportError(server::kErrorCannotOpenFile, server::kTextCannotOpenFile);
    }
    const std::string bytes = BstrToNarrow(value);
    bool written = WriteAll(fd, bytes.data(), bytes.size());
    written = (::close(fd) == 0) && written;
    if (!written) {
        // The text is not stored: telling the host S_OK would be a lie.
        return server::ReportError(server::kErrorCannotOpenFile, server::kTextCannotOpenFile);
    }
    return S_OK;
}

HRESULT SmtpMessage::get_Filename(BSTR* value) {
    return CopyText(filename_, value);
}
HRESULT SmtpMessage::put_Filename(BSTR value) {
    SetFilename(TextUpToNul(value));
    return S_OK;
}

HRESULT SmtpMessage::get_Tag(VARIANT* value) {
    return CopyVariant(tag_, value);
}
HRESULT SmtpMessage::put_Tag(VARIANT value) {
    return StoreVariant(tag_, value);
}

HRESULT SmtpMessage::get_MailFrom(BSTR* value) {
    return CopyText(mailFrom_, value);
}
HRESULT SmtpMessage::put_MailFrom(BSTR value) {
    mailFrom_ = TextUpToNul(value);
    return S_OK;
}

HRESULT SmtpMessage::get_MailTo(BSTR* value) {
    return CopyText(mailTo_, value);
}
HRESULT SmtpMessage::put_MailTo(BSTR value) {
    mailTo_ = TextUpToNul(value);
    return S_OK;
}

HRESULT SmtpMessage::get_FileAppend(VARIANT_BOOL* value) {
    if (value == nullptr) return E_POINTER;
    *value = fileAppend_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}
HRESULT SmtpMessage::put_FileAppend(VARIANT_BOOL value) {
    appendBase_ = 0;
    fileAppend_ = value != 0;
    MeasureAppendBase();
    return S_OK;
}

}  // namespace ovt::objects
