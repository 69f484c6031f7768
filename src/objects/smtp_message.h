// The message one user is sending, as the host sees it: envelope, the file
// that holds the body, the body read back from it, and a value of the host's.
//
// When nobody names a file the message makes a temporary one for itself and
// deletes it when it goes or is given another name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ovt/smtp_interfaces.h"
#include "ovt/smtp_interfaces2.h"
#include "ovt/smtp_interfaces3.h"
#include "platform/com/com_object.h"
#include "platform/com/dispatch_impl.h"
#include "smtp/message_file.h"

namespace ovt::objects {

extern const platform::InterfaceInfo kSmtpMessageInterface;
// ISmtpMessage2: the rows of ISmtpMessage followed by its own.
extern const platform::InterfaceInfo kSmtpMessage2Interface;
// ISmtpMessage3: the rows of ISmtpMessage2 followed by its own.
extern const platform::InterfaceInfo kSmtpMessage3Interface;

class SmtpMessage final : public platform::ComObjectRoot,
                          public ISmtpMessage3,
                          public ISupportErrorInfo {
  public:
    explicit SmtpMessage(IUnknown* outer = nullptr);

    OVT_IUNKNOWN_DELEGATION
    OVT_IDISPATCH_FROM_TABLE(ISmtpMessage3, kSmtpMessage3Interface)

    // ISmtpMessage
    HRESULT get_Body(BSTR* value) override;
    HRESULT put_Body(BSTR value) override;
    HRESULT get_Filename(BSTR* value) override;
    HRESULT put_Filename(BSTR value) override;
    HRESULT get_Tag(VARIANT* value) override;
    HRESULT put_Tag(VARIANT value) override;
    HRESULT get_MailFrom(BSTR* value) override;
    HRESULT put_MailFrom(BSTR value) override;
    HRESULT get_MailTo(BSTR* value) override;
    HRESULT put_MailTo(BSTR value) override;
    HRESULT get_FileAppend(VARIANT_BOOL* value) override;
    HRESULT put_FileAppend(VARIANT_BOOL value) override;

    // ISmtpMessage2 (smtp_message_envelope.cpp)
    HRESULT get_RecipientCount(LONG* value) override;
    HRESULT get_Recipient(LONG index, BSTR* value) override;
    HRESULT get_Size(LONG* value) override;
    HRESULT get_SmtpUtf8(VARIANT_BOOL* value) override;

    // ISmtpMessage3
    HRESULT get_FileHandle(LONG* value) override;
    HRESULT put_FileHandle(LONG value) override;

    // ISupportErrorInfo
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

    // For the session engine.
    const std::u16string& mail_from() const { return mailFrom_; }
    const std::u16string& mail_to() const { return mailTo_; }
    void set_mail_from(std::u16string_view value) { mailFrom_.assign(value); }
    void set_mail_to(std::u16string_view value) { mailTo_.assign(value); }
    // Every accepted recipient, in the order of acceptance.
    void add_recipient(std::u16string_view address) { recipients_.emplace_back(address); }
    const std::vector<std::u16string>& recipients() const { return recipients_; }
    // Bytes of message data received; Size reads at most the largest LONG.
    void set_size(int64_t bytes) { size_ = bytes; }
    int64_t size() const { return size_; }
    void set_smtputf8(bool smtpUtf8) { smtpUtf8_ = smtpUtf8; }
    bool smtputf8() const { return smtpUtf8_; }
    const std::u16string& filename() const { return filename_; }
    bool file_append() const { return fileAppend_; }
    int file_handle() const { return fileHandle_; }
    bool owns_temp_file() const { return tempFile_; }
    int32_t append_base() const { return appendBase_; }
    // Names a new, empty temporary file (SMT....TMP in $TMPDIR or /tmp, mode
    // 0600) that the message owns. Called only while Filename is empty; when
    // no file can be made, Filename stays empty.
    void AssignTempFile();
    // The file the message is being received into, whose buffered bytes a
    // read of Body flushes first; null when none.
    void WatchReceivingFile(smtp::MessageFile* file) { receiving_ = file; }
    // Makes the message what a new one is, for the next message of a session
    // while nobody else holds it (the room of its texts is kept).
    void Reset();

  private:
    ~SmtpMessage() override;
    void* FindInterface(REFIID riid) override;
    void SetFilename(std::u16string name);
    // The append base: the file's current length while FileAppend is set.
    void MeasureAppendBase();

    bool tempFile_ = false;
    bool fileAppend_ = false;
    VARIANT tag_;
    std::u16string filename_;
    std::u16string mailFrom_;
    std::u16string mailTo_;
    int32_t appendBase_ = 0;
    int fileHandle_ = -1;  // the host's descriptor, never closed here
    smtp::MessageFile* receiving_ = nullptr;
    std::vector<std::u16string> recipients_;
    int64_t size_ = 0;
    bool smtpUtf8_ = false;
};

}  // namespace ovt::objects
