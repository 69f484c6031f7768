#include "smtp/transaction.h"

#include <utility>

#include "ovt/text.h"
#include "platform/system/file_io.h"

namespace ovt::smtp {

using namespace platform;

namespace {

// The file name as bytes for the file system, up to its first NUL.
std::string PathBytes(const std::u16string& name) {
    return WideToNarrow(std::u16string_view(name.c_str()));
}

}  // namespace

Transaction::Transaction() {
    VariantInit(&tag);
}

Transaction::~Transaction() {
    RemoveTempFile();
    VariantClear(&tag);
}

Transaction::Transaction(Transaction&& other) noexcept
    : mailFrom(std::move(other.mailFrom)),
      mailTo(std::move(other.mailTo)),
      recipients(std::move(other.recipients)),
      parameters(std::move(other.parameters)),
      recipientParameters(std::move(other.recipientParameters)),
      recipientReplies(std::move(other.recipientReplies)),
      smtpUtf8(other.smtpUtf8),
      size(other.size),
      dataError(other.dataError),
      chunked(other.chunked),
      tag(other.tag),
      fileHandle(other.fileHandle),
      dataBytes(other.dataBytes),
      dataLimit(other.dataLimit),
      dataDamaged(other.dataDamaged),
      quoteFromLines(other.quoteFromLines),
      exactData(other.exactData),
      chunkQuoter(other.chunkQuoter),
      filename_(std::move(other.filename_)),
      fileAppend_(other.fileAppend_),
      tempFile_(other.tempFile_),
      appendBase_(other.appendBase_) {
    VariantInit(&other.tag);
    other.tempFile_ = false;
    other.filename_.clear();
    other.Clear();
}

void Transaction::RemoveTempFile() {
    if (tempFile_ && !filename_.empty()) RemoveFile(PathBytes(filename_).c_str());
    tempFile_ = false;
}

void Transaction::Clear() {
    RemoveTempFile();
    VARIANT held = tag;
    VariantInit(&tag);
    fileAppend_ = false;
    filename_.clear();
    mailFrom.clear();
    mailTo.clear();
    appendBase_ = 0;
    fileHandle = -1;
    recipients.clear();
    parameters = {};
    recipientParameters.clear();
    recipientReplies.clear();
    smtpUtf8 = false;
    size = 0;
    dataError = 0;
    chunked = false;
    dataBytes = 0;
    dataLimit = 0;
    dataDamaged = false;
    quoteFromLines = false;
    exactData = false;
    chunkQuoter = {};
    VariantClear(&held);
}

const RecipientParameters& Transaction::ParametersOfRecipient(size_t index) const {
    static const RecipientParameters kNone;
    return index < recipientParameters.size() ? recipientParameters[index] : kNone;
}

const std::string* Transaction::ReplyOfRecipient(size_t index) const {
    if (index >= recipientReplies.size() || recipientReplies[index].empty()) return nullptr;
    return &recipientReplies[index];
}

bool Transaction::AssignTempFile() {
    const std::string path = CreateTemporaryFile("SMT", ".TMP");
    if (path.empty()) return false;
    SetFilename(NarrowToWide(path));
    tempFile_ = true;
    return true;
}

void Transaction::MeasureAppendBase() {
    if (!fileAppend_ || filename_.empty()) return;
    const int fd = OpenFileForReading(PathBytes(filename_).c_str());
    if (fd == kNoFile) return;
    int64_t length = 0;
    if (GetFileSize(fd, &length)) {
        appendBase_ = length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
    }
    CloseFile(fd);
}

void Transaction::SetFilename(std::u16string name) {
    if (name == filename_) return;
    RemoveTempFile();
    filename_ = std::move(name);
    appendBase_ = 0;
    MeasureAppendBase();
}

void Transaction::SetFileAppend(bool append) {
    appendBase_ = 0;
    fileAppend_ = append;
    MeasureAppendBase();
}

}  // namespace ovt::smtp
