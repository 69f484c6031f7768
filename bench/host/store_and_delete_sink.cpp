/*
 * Gives each new message a file name from the scratch directory and deletes that file when the
 * message is received. A step that fails adds to failures_ but does not change the answer to the
 * server.
 */
#include "store_and_delete_sink.h"

#include <unistd.h>

#include <string>

#include "alloc_scope.h"

namespace ovt::bench {

namespace {

ovt::ComPtr<ISmtpMessage> MessageOf(ISmtpUser* user) {
    ovt::ComPtr<ISmtpMessage> message;
    if (user != nullptr) user->get_Message(message.put());
    return message;
}

}  // namespace

void StoreAndDeleteSink::OnMailStart(ISmtpUser* user) {
    // Declared first so that this thread's allocations in everything below go to the excluded
    // counters.
    AllocScope hostWork;
    ovt::ComPtr<ISmtpMessage> message = MessageOf(user);
    if (!message) {
        ++failures_;
        return;
    }
    const ovt::Bstr name = ovt::Bstr::FromUtf8(directory_.NextFileName());
    if (FAILED(message->put_Filename(name.get()))) ++failures_;
}

void StoreAndDeleteSink::OnMailReceived(ISmtpUser* user, SmtpActions& /*action*/) {
    AllocScope hostWork;
    ++received_;
    ovt::ComPtr<ISmtpMessage> message = MessageOf(user);
    ovt::Bstr name;
    // The name is read back from the message, so the sink keeps no list of files per session.
    if (!message || FAILED(message->get_Filename(name.put()))) {
        ++failures_;
        return;
    }
    // The component has closed the file before it asks; the message is taken.
    if (unlink(name.utf8().c_str()) != 0) ++failures_;
}

}  // namespace ovt::bench
