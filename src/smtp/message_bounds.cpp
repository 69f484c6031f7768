#include "smtp/message_bounds.h"

#include <string>

#include "platform/system/system_time.h"
#include "smtp/from_line.h"
#include "smtp/host_reply.h"
#include "smtp/session.h"
#include "smtp/text_conversions.h"

namespace ovt::smtp {

namespace {

// Opens the message's file by its name; a message without one is given a new
// temporary file first, known to be empty.
bool OpenNamedFile(Transaction& transaction) {
    const bool justMade = transaction.filename().empty() && transaction.AssignTempFile();
    const std::string path = HostTextToBytes(transaction.filename());
    return !path.empty() && transaction.file.Open(path, transaction.file_append(), justMade);
}

// The answer to the message: `reply`, or the host's when it set one (and
// only the host's when `reply` is null). Over LMTP that answer goes to each
// accepted recipient, in order, but for those whose own reply the host set
// after its verdict (`byRecipient`); `once`: a single answer all the same.
void AnswerMessage(Session& session, const char* reply, bool byRecipient, bool once) {
    if (!session.settings().lmtp || once) {
        if (reply != nullptr) {
            session.Reply(reply);
        } else {
            session.SendHostReply();
        }
        return;
    }
    std::string common;
    if (const std::string* host = session.host_reply()) {
        common = FormatHostReply(*host);
    } else if (reply != nullptr) {
        common = session.OwnReply(reply);
    }
    session.DiscardHostReply();
    const Transaction& transaction = session.transaction();
    // A message whose MailTo the host set without a recipient still gets its answer.
    const size_t count = transaction.recipients.empty() ? 1 : transaction.recipients.size();
    for (size_t i = 0; i < count; ++i) {
        const std::string* own = byRecipient ? transaction.ReplyOfRecipient(i) : nullptr;
        if (own != nullptr) {
            session.SendAsIs(FormatHostReply(*own));
        } else if (!common.empty()) {
            session.SendAsIs(common);
        }
    }
}

void Leave(Session& session, const char* reply, bool byRecipient, bool once = false) {
    session.SetStateQuietly(StateLoggedIn);
    AnswerMessage(session, reply, byRecipient, once);
    session.NewTransaction();
}

}  // namespace

bool OpenMessage(Session& session) {
    Transaction& transaction = session.transaction();
    MessageFile& file = transaction.file;
    file.Close();
    if (transaction.fileHandle >= 0) {
        file.Attach(transaction.fileHandle);
    } else if (!OpenNamedFile(transaction)) {
        return false;
    }
    const SessionSettings& settings = session.settings();
    transaction.dataDamaged = false;
    transaction.quoteFromLines = settings.addFromLine;
    if (transaction.quoteFromLines) {
        platform::SYSTEMTIME utc{};
        platform::GetSystemTime(&utc);
        file.Write(ComposeFromLine(HostTextToBytes(transaction.mailFrom), utc).view());
    }
    transaction.dataBytes = 0;
    transaction.chunkQuoter = {};
    transaction.dataLimit = settings.maxMessageSize;
    transaction.exactData = settings.exactMessageBytes;
    return true;
}

bool PastSizeLimit(const Transaction& transaction) {
    return transaction.dataLimit > 0 && transaction.dataBytes > transaction.dataLimit;
}

bool CloseMessage(Session& session) {
    Transaction& transaction = session.transaction();
    MessageFile& file = transaction.file;
    const bool tooLarge = PastSizeLimit(transaction);
    bool complete = true;
    if (file.is_open()) {
        if (transaction.chunked && transaction.quoteFromLines) {
            transaction.chunkQuoter.Finish([&file](std::string_view bytes) { file.Write(bytes); });
        }
        if (!tooLarge && !transaction.exactData) file.Write("\r\n");
        // A message the component refuses (too large, damaged, not wholly
        // written) is discarded: an appended file is cut back to what it
        // held before it.
        if (tooLarge || transaction.dataDamaged) {
            file.Discard();
        } else if (!file.Flush()) {
            complete = false;
            file.Discard();
        } else {
            complete = file.Close();
        }
    }
    transaction.size = transaction.dataBytes;
    // What the reply will be, for a host that logs it in Command.
    transaction.dataError = tooLarge ? 552 : transaction.dataDamaged ? 554 : !complete ? 451 : 0;
    return complete;
}

bool ConcludeMessage(Session& session, bool complete) {
    Transaction& transaction = session.transaction();
    // Read to its end but not stored past the limit, and not offered to the host.
    if (PastSizeLimit(transaction)) {
        return LeaveDataPhase(session, "552 Message size exceeds fixed maximum message size\r\n");
    }
    // A line was cut or held a NUL byte: the file does not hold what was sent.
    if (transaction.dataDamaged) {
        return LeaveDataPhase(
            session, "554 Transaction failed: line too long or NUL byte in message data\r\n");
    }
    // Not every byte reached the file: the message is not accepted.
    if (!complete) {
        return LeaveDataPhase(session,
                              "451 Requested action aborted: local error in processing\r\n");
    }
    SmtpActions action = Allow;
    if (!session.RaiseVerdict(VerdictEvent::MailReceived, &ServerLink::RaiseMailReceived,
                              &action)) {
        return false;
    }
    if (session.deferred()) {
        // The client's next lines wait for the answer to the message; a
        // verdict that never came answers every recipient alike.
        return session.AwaitVerdict([](Session& later, SmtpActions verdict, bool timedOut) {
            return timedOut ? LeaveDataPhase(later, nullptr) : LeaveWithVerdict(later, verdict);
        });
    }
    return LeaveWithVerdict(session, action);
}

bool LeaveDataPhase(Session& session, const char* reply) {
    Leave(session, reply, false);
    return true;
}

bool LeaveDataPhaseOnce(Session& session, const char* reply) {
    Leave(session, reply, false, true);
    return true;
}

bool LeaveWithVerdict(Session& session, SmtpActions verdict) {
    Leave(session,
          verdict != Deny ? "250 message accepted for delivery\r\n"
                          : "550 could not accept message\r\n",
          true);
    return true;
}

}  // namespace ovt::smtp
