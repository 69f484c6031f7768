// The members of ISmtpUser3: a verdict deferred inside an event and given
// later, from any thread, and the last release of a user on another thread.
#include <memory>
#include <utility>

#include "errors/control_errors.h"
#include "objects/smtp_user.h"
#include "objects/user_connection.h"
#include "smtp/text_conversions.h"

namespace ovt::objects {

HRESULT SmtpUser::Defer() {
    if (std::this_thread::get_id() != home_ || server() == nullptr || !session_.Defer()) {
        return errors::ReportError(errors::kErrorNotInVerdictEvent, errors::kTextNotInVerdictEvent);
    }
    return S_OK;
}

HRESULT SmtpUser::Complete(SmtpActions verdict, BSTR reply) {
    if (verdict != Allow && verdict != Deny) return E_INVALIDARG;
    const size_t length = SysStringLen(reply);
    if (length > 0 && !IsValidHostReply(reply, length)) return E_INVALIDARG;
    uint32_t ticket = 0;
    if (!homeLoop_ || !session_.verdict_slot().Take(&ticket)) {
        return errors::ReportError(errors::kErrorNoVerdictPending, errors::kTextNoVerdictPending);
    }
    std::unique_ptr<std::string> bytes;
    if (length > 0) {
        bytes = std::make_unique<std::string>(smtp::HostTextToBytes(std::u16string(reply, length)));
    }
    // The session goes on on its own thread; the posted work holds the user
    // until it has run (work its loop drops unrun, at the end of the thread,
    // keeps that reference). A verdict given on that thread goes the same
    // way, so that it never runs inside the event that deferred it.
    InternalAddRef();
    auto shared = std::make_shared<std::unique_ptr<std::string>>(std::move(bytes));
    const bool posted = homeLoop_->Post([this, ticket, verdict, shared] {
        session_.CompleteVerdict(ticket, verdict, std::move(*shared));
        InternalRelease();
    });
    if (!posted) {
        // The user's thread has ended its loop: nothing is left to answer.
        InternalRelease();
        return errors::ReportError(errors::kErrorNoVerdictPending, errors::kTextNoVerdictPending);
    }
    return S_OK;
}

void SmtpUser::LastReleased() {
    if (std::this_thread::get_id() == home_) {
        delete this;
        return;
    }
    // Its connection, timers and buffers belong to its own thread. When that
    // thread's loop has ended, the user is left as it is: nothing may touch
    // it any more.
    if (homeLoop_) homeLoop_->Post([this] { delete this; });
}

}  // namespace ovt::objects
