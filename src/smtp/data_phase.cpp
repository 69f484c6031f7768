#include "smtp/data_phase.h"

#include <optional>
#include <string>

#include "ovt/host.h"
#include "platform/system/system_time.h"
#include "smtp/command_table.h"
#include "smtp/from_line.h"
#include "smtp/session.h"
#include "smtp/text_conversions.h"

namespace ovt::smtp {

bool HandleData(Session& session, char*, int32_t) {
    SessionHost& server = *session.host();
    if (!server.RaiseMailStart()) return false;
    // A host that answers DATA with anything but 354 keeps the client out of
    // the data phase.
    if (const std::string* reply = session.PendingHostReply();
        reply != nullptr && !reply->starts_with('3')) {
        session.SendHostReply();
        return true;
    }

    MessageFile& file = session.messageFile;
    file.Close();
    if (const int handle = server.MessageFileHandle(); handle >= 0) {
        file.Attach(handle);
    } else if (const std::string path = HostTextToBytes(server.MessageFilename());
               path.empty() ||
               !file.Open(path, server.MessageFileAppend(), server.MessageFileJustMade())) {
        session.DiscardHostReply();  // a 354 of the host's would be untrue
        session.Reply("550 unable to receive mail at this time, try later\r\n");
        return true;
    }
    session.dataDamaged = false;
    session.quoteFromLines = server.AddFromLine();
    if (session.quoteFromLines) {
        platform::SYSTEMTIME utc{};
        platform::GetSystemTime(&utc);
        file.Write(ComposeFromLine(HostTextToBytes(server.MailFrom()), utc).view());
    }
    session.dataBytes = 0;
    const SessionOptions options = server.Options();
    session.dataLimit = options.maxMessageSize;
    session.exactData = options.exactMessageBytes;
    session.Reply("354 enter mail, end with \".\" on a line by itself\r\n");
    return session.SetState(StateSendingMessage);
}

namespace {

// Whether the message has grown past the server's MaxMessageSize.
bool PastSizeLimit(const Session& session) {
    return session.dataLimit > 0 && session.dataBytes > session.dataLimit;
}

// The end of the data: the file is finished and the host asked.
bool EndOfData(Session& session) {
    const bool tooLarge = PastSizeLimit(session);
    bool complete = true;
    if (session.messageFile.is_open()) {
        if (!tooLarge && !session.exactData) session.messageFile.Write("\r\n");
        complete = session.messageFile.Close();
    }
    SessionHost& server = *session.host();
    server.SetMessageSize(session.dataBytes);
    session.DiscardHostReply();
    BSTR command = ClientBytesToBstr(".");
    const bool alive = server.RaiseCommand(&command);
    const Bstr held = Bstr::Attach(command);
    if (!alive) return false;
    const bool dropped = command == nullptr || SysStringLen(command) == 0;
    if (dropped) {
        session.SetStateQuietly(StateLoggedIn);
        session.SendHostReply();
        server.ReplaceMessage();
        return true;
    }
    if (tooLarge) {
        // Read to its end but not stored past the limit, and not offered to the host.
        session.SetStateQuietly(StateLoggedIn);
        session.Reply("552 Message size exceeds fixed maximum message size\r\n");
        server.ReplaceMessage();
        return true;
    }
    if (session.dataDamaged) {
        // A line was cut or held a NUL byte: the file does not hold what was sent.
        session.SetStateQuietly(StateLoggedIn);
        session.Reply("554 Transaction failed: line too long or NUL byte in message data\r\n");
        server.ReplaceMessage();
        return true;
    }
    if (!complete) {
        // Not every byte reached the file: the message is not accepted.
        session.SetStateQuietly(StateLoggedIn);
        session.Reply("451 Requested action aborted: local error in processing\r\n");
        server.ReplaceMessage();
        return true;
    }
    SmtpActions action = Allow;
    if (!server.RaiseMailReceived(&action)) return false;
    session.SetStateQuietly(StateLoggedIn);
    session.Reply(action != Deny ? "250 message accepted for delivery\r\n"
                                 : "550 could not accept message\r\n");
    server.ReplaceMessage();
    return true;
}

// Every data line restarts the time-out. Lines that arrive within one tick of
// the coarse clock (a few milliseconds, typically the lines of one read) share
// one restart: the deadline is the same to within that tick.
void RestartIdleTimerForData(Session& session) {
    const int64_t tick = platform::CoarseMonotonicNanoseconds();
    if (tick == session.dataTimerRestart) return;
    session.dataTimerRestart = tick;
    session.StartIdleTimer();
}

}  // namespace

bool DataLineReceived(Session& session, char* line, int32_t length, bool endsData, bool whole) {
    RestartIdleTimerForData(session);
    if (whole && length == 1 && line[0] == '.' && endsData) return EndOfData(session);
    MessageFile& file = session.messageFile;
    if (!whole) {
        // The rest of the data is read on to its end, and nothing more is stored.
        session.dataDamaged = true;
        file.Abandon();
    }
    std::string_view text(line, static_cast<size_t>(length));
    if (!text.empty() && text.front() == '.') text.remove_prefix(1);
    session.dataBytes += static_cast<int64_t>(text.size()) + 2;
    if (!file.is_open()) return true;
    if (PastSizeLimit(session)) return true;  // read on to the end, stored no further
    if (session.quoteFromLines && NeedsFromQuote(text)) file.Write(">");
    file.Write(text);
    file.Write("\r\n");
    return true;
}

}  // namespace ovt::smtp
