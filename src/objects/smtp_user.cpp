#include "objects/smtp_user.h"

#include <new>

#include "auth/cram_md5.h"
#include "errors/control_errors.h"
#include "objects/ole_date.h"
#include "objects/scalar_fields.h"
#include "objects/smtp_message.h"
#include "objects/text_fields.h"
#include "ovt/text.h"
#include "platform/system/system_time.h"

namespace ovt::objects {

SmtpUser::SmtpUser(IUnknown* outer)
    : ComObjectRoot(outer),
      session_(static_cast<smtp::SessionOwner*>(this)),
      homeLoop_(platform::ThreadRemotePosts()) {
    // A host completes deferred verdicts from other threads, and lets go of
    // the user there.
    ShareCountAcrossThreads();
    VariantInit(&tag_);
    platform::SYSTEMTIME now{};
    platform::GetLocalTime(&now);
    if (!OleDateFromSystemTime(now, &timeConnected_)) timeConnected_ = 0;
}

SmtpUser::~SmtpUser() {
    session_.Close();  // the connection goes first; what was written stays in the file
    if (message_ != nullptr) {
        // A message the host still holds outlives its session with what it shows.
        if (message_->ref_count() > 1) message_->Keep(std::move(session_.transaction()));
        message_->InternalRelease();
    }
    VariantClear(&tag_);
}

void* SmtpUser::FindInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_ISmtpUser ||
        riid == IID_ISmtpUser2 || riid == IID_ISmtpUser3) {
        return static_cast<ISmtpUser3*>(this);
    }
    if (riid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
    return nullptr;
}

HRESULT SmtpUser::InterfaceSupportsErrorInfo(REFIID riid) {
    return riid == IID_ISmtpUser || riid == IID_ISmtpUser2 || riid == IID_ISmtpUser3 ? S_OK
                                                                                     : S_FALSE;
}

AdoptingServer* SmtpUser::server() const {
    return serverAlive_.alive() ? server_ : nullptr;
}

void SmtpUser::AttachToServer(AdoptingServer* server, platform::LivenessToken alive,
                              std::shared_ptr<const smtp::SessionSettings> settings,
                              std::unique_ptr<smtp::ServerLink> link) {
    server_ = server;
    serverAlive_ = std::move(alive);
    session_.AttachServer(std::move(settings), std::move(link));
}

void SmtpUser::TransactionEnds(smtp::Transaction& ending) {
    // Nobody else holds the message: the transaction is made new in place,
    // and the message goes on showing it.
    if (message_ == nullptr || message_->ref_count() == 1) return;
    message_->Keep(std::move(ending));
    SmtpMessage* kept = message_;
    message_ = nullptr;  // the next one is made when the host asks for it
    kept->InternalRelease();
}

HRESULT SmtpUser::get_Hostname(BSTR* value) {
    return CopyText(session_.hostname, value);
}
HRESULT SmtpUser::put_Hostname(BSTR value) {
    session_.hostname = TextUpToNul(value);
    return S_OK;
}
HRESULT SmtpUser::get_Username(BSTR* value) {
    return CopyText(session_.username, value);
}
HRESULT SmtpUser::put_Username(BSTR value) {
    session_.username = TextUpToNul(value);
    return S_OK;
}
HRESULT SmtpUser::get_Password(BSTR* value) {
    return CopyText(session_.password, value);
}
HRESULT SmtpUser::put_Password(BSTR value) {
    session_.password = TextUpToNul(value);
    return S_OK;
}

HRESULT SmtpUser::get_BytesUpload(LONG* value) {
    return CopyValue(session_.connection().upload_count(), value);
}
HRESULT SmtpUser::put_BytesUpload(LONG value) {
    session_.connection().set_upload_count(value);
    return S_OK;
}
HRESULT SmtpUser::get_BytesDownload(LONG* value) {
    return CopyValue(session_.connection().download_count(), value);
}
HRESULT SmtpUser::put_BytesDownload(LONG value) {
    session_.connection().set_download_count(value);
    return S_OK;
}

HRESULT SmtpUser::get_TimeConnected(DATE* value) {
    return CopyValue(timeConnected_, value);
}
HRESULT SmtpUser::put_TimeConnected(DATE value) {
    timeConnected_ = value;
    return S_OK;
}

HRESULT SmtpUser::get_Tag(VARIANT* value) {
    return CopyVariant(tag_, value);
}
HRESULT SmtpUser::put_Tag(VARIANT value) {
    return StoreVariant(tag_, value);
}

HRESULT SmtpUser::get_State(SmtpUserStates* value) {
    return CopyValue(session_.state(), value);
}

HRESULT SmtpUser::get_Index(SHORT* value) {
    AdoptingServer* owner = server();
    if (owner == nullptr) return E_INVALIDARG;
    const int32_t position = owner->IndexOfUser(as_interface());
    if (position < 0 || position > INT16_MAX) return E_INVALIDARG;
    if (value != nullptr) *value = static_cast<SHORT>(position);
    return S_OK;
}

HRESULT SmtpUser::get_Message(ISmtpMessage** value) {
    if (value == nullptr) return S_OK;
    if (message_ == nullptr) {
        message_ = new SmtpMessage(session_.transaction());
        message_->InternalAddRef();
    }
    *value = message_;
    message_->AddRef();
    return S_OK;
}

HRESULT SmtpUser::Disconnect() {
    // Without a live server the session is left alone and the call still succeeds.
    if (server() == nullptr) return S_OK;
    session_.Disconnect();
    return S_OK;
}

HRESULT SmtpUser::Send(BSTR text) {
    const std::string bytes = BstrToNarrow(text);
    session_.connection().SendBytes(bytes);
    return S_OK;
}

HRESULT SmtpUser::CalcCramMD5(BSTR password, BSTR* out) {
    if (session_.cramChallenge.empty()) {
        return errors::ReportError(errors::kErrorNotInAuthenticate, errors::kTextNotInAuthenticate);
    }
    if (out == nullptr) return E_POINTER;
    const std::string answer =
        auth::CramMd5Answer(WideToNarrow(session_.username), BstrToNarrow(password),
                            WideToNarrow(session_.cramChallenge));
    *out = NarrowToBstr(answer);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

void SmtpUser::HoldSession() {
    InternalAddRef();
}
void SmtpUser::ReleaseSession() {
    InternalRelease();
}
bool SmtpUser::SessionWanted() const {
    return ref_count() > 1;
}

}  // namespace ovt::objects
