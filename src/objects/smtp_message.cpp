#include "objects/smtp_message.h"

#include "platform/system/file_io.h"

#include <string>

#include "objects/scalar_fields.h"
#include "objects/text_fields.h"
#include "ovt/text.h"
#include "server/report_error.h"
#include "smtp/message_file.h"

namespace ovt::objects {

using namespace platform;

namespace {

constexpr size_t kReadBlock = 16000;

// The file name as bytes for the file system, up to its first NUL.
std::string PathBytes(const std::u16string& name) {
    return WideToNarrow(std::u16string_view(name.c_str()));
}

}  // namespace

SmtpMessage::SmtpMessage(IUnknown* outer) : ComObjectRoot(outer) {
    VariantInit(&tag_);
}

SmtpMessage::~SmtpMessage() {
    if (tempFile_ && !filename_.empty()) RemoveFile(PathBytes(filename_).c_str());
    VariantClear(&tag_);
}

void SmtpMessage::Reset() {
    // As the destructor and the constructor would: the temporary file goes
    // first, and the host's tag is let go last, when the message is already
    // new to anyone its release calls back.
    if (tempFile_ && !filename_.empty()) RemoveFile(PathBytes(filename_).c_str());
    VARIANT tag = tag_;
    VariantInit(&tag_);
    tempFile_ = false;
    fileAppend_ = false;
    filename_.clear();
    mailFrom_.clear();
    mailTo_.clear();
    appendBase_ = 0;
    fileHandle_ = -1;
    recipients_.clear();
    size_ = 0;
    smtpUtf8_ = false;
    VariantClear(&tag);
}

void* SmtpMessage::FindInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_ISmtpMessage ||
        riid == IID_ISmtpMessage2 || riid == IID_ISmtpMessage3) {
        return static_cast<ISmtpMessage3*>(this);
    }
    if (riid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
    return nullptr;
}

HRESULT SmtpMessage::InterfaceSupportsErrorInfo(REFIID riid) {
    return riid == IID_ISmtpMessage || riid == IID_ISmtpMessage2 || riid == IID_ISmtpMessage3
               ? S_OK
               : S_FALSE;
}

void SmtpMessage::AssignTempFile() {
    const std::string path = CreateTemporaryFile("SMT", ".TMP");
    if (path.empty()) return;
    SetFilename(NarrowToWide(path));
    tempFile_ = true;
}

void SmtpMessage::MeasureAppendBase() {
    if (!fileAppend_ || filename_.empty()) return;
    const int fd = OpenFileForReading(PathBytes(filename_).c_str());
    if (fd == kNoFile) return;
    int64_t size = 0;
    if (GetFileSize(fd, &size)) {
        appendBase_ = size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
    }
    CloseFile(fd);
}

void SmtpMessage::SetFilename(std::u16string name) {
    if (name == filename_) return;
    if (tempFile_ && !filename_.empty()) RemoveFile(PathBytes(filename_).c_str());
    tempFile_ = false;
    filename_ = std::move(name);
    appendBase_ = 0;
    MeasureAppendBase();
}

HRESULT SmtpMessage::get_Body(BSTR* value) {
    if (value == nullptr) return E_POINTER;
    *value = nullptr;
    std::string bytes;
    // A message being received shows what came so far.
    if (receiving_ != nullptr) receiving_->Flush();
    if (!filename_.empty()) {
        const int fd = OpenFileForReading(PathBytes(filename_).c_str());
        if (fd != kNoFile) {
            if (!fileAppend_ || SeekFile(fd, appendBase_)) {
                char block[kReadBlock];
                for (;;) {
                    const int64_t n = ReadFromFile(fd, block, sizeof(block));
                    if (n <= 0) break;
                    bytes.append(block, static_cast<size_t>(n));
                }
            }
            CloseFile(fd);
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
    const FileWriteMode mode = fileAppend_ ? FileWriteMode::kAppend : FileWriteMode::kTruncate;
    const int fd =
        filename_.empty() ? kNoFile : OpenFileForWriting(PathBytes(filename_).c_str(), mode);
    if (fd == kNoFile) {
        return server::ReportError(server::kErrorCannotOpenFile, server::kTextCannotOpenFile);
    }
    const std::string bytes = BstrToNarrow(value);
    bool written = WriteAll(fd, bytes.data(), bytes.size());
    written = CloseFile(fd) && written;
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

HRESULT SmtpMessage::get_FileHandle(LONG* value) {
    if (value == nullptr) return E_POINTER;
    *value = fileHandle_;
    return S_OK;
}
HRESULT SmtpMessage::put_FileHandle(LONG value) {
    if (value < -1) return E_INVALIDARG;
    fileHandle_ = static_cast<int>(value);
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
    return CopyFlag(fileAppend_, value);
}
HRESULT SmtpMessage::put_FileAppend(VARIANT_BOOL value) {
    appendBase_ = 0;
    fileAppend_ = value != 0;
    MeasureAppendBase();
    return S_OK;
}

}  // namespace ovt::objects
