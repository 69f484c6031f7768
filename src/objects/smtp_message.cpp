#include "objects/smtp_message.h"

#include <string>
#include <utility>

#include "errors/control_errors.h"
#include "objects/scalar_fields.h"
#include "objects/text_fields.h"
#include "ovt/text.h"
#include "platform/system/file_io.h"

namespace ovt::objects {

using namespace platform;

namespace {

constexpr size_t kReadBlock = 16000;

// The file name as bytes for the file system, up to its first NUL.
std::string PathBytes(const std::u16string& name) {
    return WideToNarrow(std::u16string_view(name.c_str()));
}

}  // namespace

SmtpMessage::SmtpMessage(IUnknown* outer)
    : ComObjectRoot(outer), own_(new smtp::Transaction()), transaction_(own_.get()) {}

SmtpMessage::SmtpMessage(smtp::Transaction& viewed) : transaction_(&viewed) {}

SmtpMessage::~SmtpMessage() = default;

void SmtpMessage::Keep(smtp::Transaction&& ending) {
    own_.reset(new smtp::Transaction(std::move(ending)));
    transaction_ = own_.get();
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

HRESULT SmtpMessage::get_Body(BSTR* value) {
    if (value == nullptr) return E_POINTER;
    *value = nullptr;
    std::string bytes;
    smtp::Transaction& t = *transaction_;
    // A message being received shows what came so far.
    t.file.Flush();
    if (!t.filename().empty()) {
        const int fd = OpenFileForReading(PathBytes(t.filename()).c_str());
        if (fd != kNoFile) {
            if (!t.file_append() || SeekFile(fd, t.append_base())) {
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
    smtp::Transaction& t = *transaction_;
    if (t.filename().empty()) t.AssignTempFile();
    const FileWriteMode mode = t.file_append() ? FileWriteMode::kAppend : FileWriteMode::kTruncate;
    const int fd =
        t.filename().empty() ? kNoFile : OpenFileForWriting(PathBytes(t.filename()).c_str(), mode);
    if (fd == kNoFile) {
        return errors::ReportError(errors::kErrorCannotOpenFile, errors::kTextCannotOpenFile);
    }
    const std::string bytes = BstrToNarrow(value);
    bool written = WriteAll(fd, bytes.data(), bytes.size());
    written = CloseFile(fd) && written;
    if (!written) {
        // The text is not stored: telling the host S_OK would be a lie.
        return errors::ReportError(errors::kErrorCannotOpenFile, errors::kTextCannotOpenFile);
    }
    return S_OK;
}

HRESULT SmtpMessage::get_Filename(BSTR* value) {
    return CopyText(transaction_->filename(), value);
}
HRESULT SmtpMessage::put_Filename(BSTR value) {
    transaction_->SetFilename(TextUpToNul(value));
    return S_OK;
}

HRESULT SmtpMessage::get_FileHandle(LONG* value) {
    return CopyValue(transaction_->fileHandle, value);
}
HRESULT SmtpMessage::put_FileHandle(LONG value) {
    if (value < -1) return E_INVALIDARG;
    transaction_->fileHandle = static_cast<int>(value);
    return S_OK;
}

HRESULT SmtpMessage::get_DataError(LONG* value) {
    return CopyValue(transaction_->dataError, value);
}

HRESULT SmtpMessage::get_Tag(VARIANT* value) {
    return CopyVariant(transaction_->tag, value);
}
HRESULT SmtpMessage::put_Tag(VARIANT value) {
    return StoreVariant(transaction_->tag, value);
}

HRESULT SmtpMessage::get_MailFrom(BSTR* value) {
    return CopyText(transaction_->mailFrom, value);
}
HRESULT SmtpMessage::put_MailFrom(BSTR value) {
    transaction_->mailFrom = TextUpToNul(value);
    return S_OK;
}

HRESULT SmtpMessage::get_MailTo(BSTR* value) {
    return CopyText(transaction_->mailTo, value);
}
HRESULT SmtpMessage::put_MailTo(BSTR value) {
    transaction_->mailTo = TextUpToNul(value);
    return S_OK;
}

HRESULT SmtpMessage::get_FileAppend(VARIANT_BOOL* value) {
    return CopyFlag(transaction_->file_append(), value);
}
HRESULT SmtpMessage::put_FileAppend(VARIANT_BOOL value) {
    transaction_->SetFileAppend(value != 0);
    return S_OK;
}

}  // namespace ovt::objects
