#include "smtp/data_phase.h"

#include <string>

#include "ovt/host.h"
#include "platform/system/system_time.h"
#include "smtp/command_table.h"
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

}  // namespace

bool HandleData(Session& session, Argument) {
    if (!session.Raise(&ServerLink::RaiseMailStart)) return false;
    // A host that answers DATA with anything but 354 keeps the client out of
    // the data phase.
    if (const std::string* reply = session.host_reply();
        reply != nullptr && !reply->starts_with('3')) {
        session.SendHostReply();
        return true;
    }

    Transaction& transaction = session.transaction();
    MessageFile& file = transaction.file;
    file.Close();
    if (transaction.fileHandle >= 0) {
        file.Attach(transaction.fileHandle);
    } else if (!OpenNamedFile(transaction)) {
        session.DiscardHostReply();  // a 354 of the host's would be untrue
        session.Reply("451 unable to receive mail at this time, try later\r\n");
        return true;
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
    transaction.dataLimit = settings.maxMessageSize;
    transaction.exactData = settings.exactMessageBytes;
    session.Reply("354 enter mail, end with \".\" on a line by itself\r\n");
    return session.SetState(StateSendingMessage);
}

namespace {

// Whether the message has grown past the server's MaxMessageSize.
bool PastSizeLimit(const Transaction& transaction) {
    return transaction.dataLimit > 0 && transaction.dataBytes > transaction.dataLimit;
}

// The end of the data: the file is finished and the host asked. A message
// the component refuses (too large, damaged, not wholly written) is
// discarded first: an appended file is cut back to what it held before it.
bool EndOfData(Session& session) {
    Transaction& transaction = session.transaction();
    MessageFile& file = transaction.file;
    const bool tooLarge = PastSizeLimit(transaction);
    bool complete = true;
    if (file.is_open()) {
        if (!tooLarge && !transaction.exactData) file.Write("\r\n");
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
    // What the reply below will be, for a host that logs it in Command.
    transaction.dataError = tooLarge ? 552 : transaction.dataDamaged ? 554 : !complete ? 451 : 0;
    session.DiscardHostReply();
    Bstr command;
    switch (session.RaiseCommand(".", command)) {
        case CommandEvent::Stop:
            return false;
        case CommandEvent::Raised:
            // The host took the end of the data on itself.
            if (command.length() == 0) return LeaveDataPhase(session, nullptr);
            break;
        case CommandEvent::Unwatched:
            break;
    }
    // Read to its end but not stored past the limit, and not offered to the host.
    if (tooLarge) {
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
        // The client's next lines wait for the answer to the message.
        // A verdict that never came answers every recipient alike.
        return session.AwaitVerdict([](Session& later, SmtpActions verdict, bool timedOut) {
            return timedOut ? LeaveDataPhase(later, nullptr) : LeaveWithVerdict(later, verdict);
        });
    }
    return LeaveWithVerdict(session, action);
}

// The answer to the message: `reply`, or the host's when it set one (and
// only the host's when `reply` is null). Over LMTP that answer goes to each
// accepted recipient, in order, but for those whose own reply the host set
// after its verdict (`byRecipient`).
void AnswerMessage(Session& session, const char* reply, bool byRecipient) {
    if (!session.settings().lmtp) {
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

void Leave(Session& session, const char* reply, bool byRecipient) {
    session.SetStateQuietly(StateLoggedIn);
    AnswerMessage(session, reply, byRecipient);
    session.NewTransaction();
}

}  // namespace

bool LeaveDataPhase(Session& session, const char* reply) {
    Leave(session, reply, false);
    return true;
}

bool LeaveWithVerdict(Session& session, SmtpActions verdict) {
    Leave(session,
          verdict != Deny ? "250 message accepted for delivery\r\n"
                          : "550 could not accept message\r\n",
          true);
    return true;
}

bool DataLineReceived(Session& session, char* line, int32_t length, bool endsData, bool whole) {
    session.RestartIdleTimerForData();
    if (whole && length == 1 && line[0] == '.' && endsData) return EndOfData(session);
    Transaction& transaction = session.transaction();
    MessageFile& file = transaction.file;
    if (!whole) {
        // The rest of the data is read on to its end, and nothing more is stored.
        transaction.dataDamaged = true;
        file.Abandon();
    }
    std::string_view text(line, static_cast<size_t>(length));
    if (!text.empty() && text.front() == '.') text.remove_prefix(1);
    transaction.dataBytes += static_cast<int64_t>(text.size()) + 2;
    if (!file.is_open()) return true;
    if (PastSizeLimit(transaction)) return true;  // read on to the end, stored no further
    if (transaction.quoteFromLines && NeedsFromQuote(text)) file.Write(">");
    file.Write(text);
    file.Write("\r\n");
    return true;
}

}  // namespace ovt::smtp
