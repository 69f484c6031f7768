// The members of ISmtpMessage2 and ISmtpMessage3 that show the envelope:
// every accepted recipient, the size of the data received, whether the
// client asked for SMTPUTF8, and the DSN parameters of MAIL and RCPT.
#include <limits>

#include "objects/scalar_fields.h"
#include "objects/smtp_message.h"
#include "objects/user_connection.h"
#include "ovt/text.h"
#include "smtp/text_conversions.h"

namespace ovt::objects {

HRESULT SmtpMessage::get_RecipientCount(LONG* value) {
    return CopyValue(static_cast<LONG>(transaction_->recipients.size()), value);
}

HRESULT SmtpMessage::get_Recipient(LONG index, BSTR* value) {
    if (value == nullptr) return E_POINTER;
    *value = nullptr;
    if (index < 0 || static_cast<size_t>(index) >= transaction_->recipients.size())
        return E_INVALIDARG;
    const std::u16string& address = transaction_->recipients[static_cast<size_t>(index)];
    *value = SysAllocStringLen(address.data(), static_cast<UINT>(address.size()));
    return *value != nullptr ? S_OK : E_OUTOFMEMORY;
}

namespace {

HRESULT CopyBytes(std::string_view bytes, BSTR* value) {
    if (value == nullptr) return E_POINTER;
    const std::u16string text = NarrowToWide(bytes);
    *value = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *value != nullptr ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

HRESULT SmtpMessage::get_Ret(BSTR* value) {
    switch (transaction_->parameters.ret) {
        case smtp::DsnReturn::Full:
            return CopyBytes("FULL", value);
        case smtp::DsnReturn::Headers:
            return CopyBytes("HDRS", value);
        case smtp::DsnReturn::Unset:
            break;
    }
    return CopyBytes("", value);
}

HRESULT SmtpMessage::get_EnvId(BSTR* value) {
    return CopyBytes(transaction_->parameters.envId, value);
}

HRESULT SmtpMessage::get_Notify(LONG index, BSTR* value) {
    if (value == nullptr) return E_POINTER;
    *value = nullptr;
    if (index < 0 || static_cast<size_t>(index) >= transaction_->recipients.size())
        return E_INVALIDARG;
    return CopyBytes(transaction_->ParametersOfRecipient(static_cast<size_t>(index)).notify, value);
}

HRESULT SmtpMessage::get_Orcpt(LONG index, BSTR* value) {
    if (value == nullptr) return E_POINTER;
    *value = nullptr;
    if (index < 0 || static_cast<size_t>(index) >= transaction_->recipients.size())
        return E_INVALIDARG;
    return CopyBytes(transaction_->ParametersOfRecipient(static_cast<size_t>(index)).orcpt, value);
}

HRESULT SmtpMessage::get_RecipientReply(LONG index, BSTR* value) {
    if (value == nullptr) return E_POINTER;
    *value = nullptr;
    if (index < 0 || static_cast<size_t>(index) >= transaction_->recipients.size())
        return E_INVALIDARG;
    const std::string* reply = transaction_->ReplyOfRecipient(static_cast<size_t>(index));
    return CopyBytes(reply != nullptr ? *reply : std::string(), value);
}

HRESULT SmtpMessage::put_RecipientReply(LONG index, BSTR value) {
    if (index < 0 || static_cast<size_t>(index) >= transaction_->recipients.size())
        return E_INVALIDARG;
    const size_t length = SysStringLen(value);
    std::vector<std::string>& replies = transaction_->recipientReplies;
    if (length == 0) {
        if (static_cast<size_t>(index) < replies.size())
            replies[static_cast<size_t>(index)].clear();
        return S_OK;
    }
    // A final reply: no 3xx.
    if (!IsValidHostReply(value, length) || value[0] == u'3') return E_INVALIDARG;
    if (replies.size() <= static_cast<size_t>(index))
        replies.resize(static_cast<size_t>(index) + 1);
    replies[static_cast<size_t>(index)] = smtp::HostTextToBytes(std::u16string(value, length));
    return S_OK;
}

HRESULT SmtpMessage::get_Size(LONG* value) {
    if (value == nullptr) return E_POINTER;
    constexpr int64_t kLargest = std::numeric_limits<LONG>::max();
    const int64_t size = transaction_->size;
    *value = static_cast<LONG>(size < kLargest ? size : kLargest);
    return S_OK;
}

HRESULT SmtpMessage::get_SmtpUtf8(VARIANT_BOOL* value) {
    return CopyFlag(transaction_->smtpUtf8, value);
}

}  // namespace ovt::objects
