// The members of ISmtpMessage2: every accepted recipient, the size of the
// data received and whether the client asked for SMTPUTF8.
#include <limits>

#include "objects/scalar_fields.h"
#include "objects/smtp_message.h"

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
