// The message one user is sending, as the host sees it: a view over a mail
// transaction (smtp/transaction.h), its envelope, the file that holds the
// body, the body read back from it, and a value of the host's.
//
// A user's Message views its session's transaction; when the session starts
// the next one while the host still holds the Message, the Message takes the
// ending transaction over and keeps it as its own. A Message the host makes
// on its own has a transaction of its own from the start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "objects/smtp_message_dispatch_table.h"
#include "ovt/smtp_interfaces.h"
#include "ovt/smtp_interfaces2.h"
#include "ovt/smtp_interfaces3.h"
#include "platform/com/com_object.h"
#include "platform/com/dispatch_impl.h"
#include "smtp/transaction.h"

namespace ovt::objects {

class SmtpMessage final : public platform::ComObjectRoot,
                          public ISmtpMessage3,
                          public ISupportErrorInfo {
  public:
    explicit SmtpMessage(IUnknown* outer = nullptr);
    // The view of a session's transaction.
    explicit SmtpMessage(smtp::Transaction& viewed);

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
    HRESULT get_DataError(LONG* value) override;
    // (smtp_message_envelope.cpp)
    HRESULT get_Ret(BSTR* value) override;
    HRESULT get_EnvId(BSTR* value) override;
    HRESULT get_Notify(LONG index, BSTR* value) override;
    HRESULT get_Orcpt(LONG index, BSTR* value) override;
    HRESULT get_RecipientReply(LONG index, BSTR* value) override;
    HRESULT put_RecipientReply(LONG index, BSTR value) override;

    // ISupportErrorInfo
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

    // Takes over the transaction it shows when its session starts the next.
    void Keep(smtp::Transaction&& ending);
    // What the session records on the transaction shown: a recipient, the
    // size of the data received, the SMTPUTF8 flag.
    void add_recipient(std::u16string_view address) {
        transaction_->recipients.emplace_back(address);
    }
    void set_size(int64_t bytes) { transaction_->size = bytes; }
    void set_smtputf8(bool smtpUtf8) { transaction_->smtpUtf8 = smtpUtf8; }

  private:
    ~SmtpMessage() override;
    void* FindInterface(REFIID riid) override;

    std::unique_ptr<smtp::Transaction> own_;  // null while it views a session's
    smtp::Transaction* transaction_;
};

}  // namespace ovt::objects
