#include "smtp/data_phase.h"

#include <string>

#include "ovt/host.h"
#include "smtp/command_table.h"
#include "smtp/from_line.h"
#include "smtp/message_bounds.h"
#include "smtp/session.h"

namespace ovt::smtp {

bool HandleData(Session& session, Argument) {
    // BINARYMIME data cannot come in lines.
    if (session.transaction().parameters.body == BodyType::BinaryMime) {
        session.Reply("503 BODY=BINARYMIME needs BDAT\r\n");
        return true;
    }
    if (!session.Raise(&ServerLink::RaiseMailStart)) return false;
    // A host that answers DATA with anything but 354 keeps the client out of
    // the data phase.
    if (const std::string* reply = session.host_reply();
        reply != nullptr && !reply->starts_with('3')) {
        session.SendHostReply();
        return true;
    }
    if (!OpenMessage(session)) {
        session.DiscardHostReply();  // a 354 of the host's would be untrue
        session.Reply("451 unable to receive mail at this time, try later\r\n");
        return true;
    }
    session.Reply("354 enter mail, end with \".\" on a line by itself\r\n");
    return session.SetState(StateSendingMessage);
}

namespace {

// The end of the data: the file is finished and the host asked.
bool EndOfData(Session& session) {
    const bool complete = CloseMessage(session);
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
    return ConcludeMessage(session, complete);
}

}  // namespace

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
