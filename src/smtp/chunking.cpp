#include "smtp/chunking.h"

#include <string>

#include "smtp/argument_text.h"
#include "smtp/command_table.h"
#include "smtp/message_bounds.h"
#include "smtp/session.h"

namespace ovt::smtp {

namespace {

constexpr size_t kLongestCount = 18;  // digits: below 2^63 whatever they are

// "n" or "n LAST" (LAST in any case): true with the count when it can be
// read; `wellFormed` tells whether the rest is as it should be.
bool ReadChunkArgument(std::string_view argument, uint64_t* count, bool* last, bool* wellFormed) {
    size_t digits = 0;
    uint64_t n = 0;
    while (digits < argument.size() && argument[digits] >= '0' && argument[digits] <= '9') {
        n = n * 10 + static_cast<uint64_t>(argument[digits] - '0');
        if (++digits > kLongestCount) return false;
    }
    if (digits == 0) return false;
    *count = n;
    std::string_view rest = argument.substr(digits);
    *last = false;
    *wellFormed = rest.empty();
    if (!rest.empty() && rest.front() == ' ') {
        rest.remove_prefix(rest.find_first_not_of(' '));
        *last = rest.size() == 4 && AsciiUpper(rest[0]) == 'L' && AsciiUpper(rest[1]) == 'A' &&
                AsciiUpper(rest[2]) == 'S' && AsciiUpper(rest[3]) == 'T';
        *wellFormed = *last;
    }
    return true;
}

// A refusal that the chunk's own facts give before anything is raised, or null.
const char* RefusalBefore(Session& session, uint64_t count, bool wellFormed) {
    const Transaction& transaction = session.transaction();
    if (!PreconditionHolds(session, Needs::TlsIfRequired)) {
        return "530 Must issue a STARTTLS command first\r\n";
    }
    if (!PreconditionHolds(session, Needs::Sender)) return "503 need MAIL command first\r\n";
    if (!PreconditionHolds(session, Needs::Recipient)) return "503 need RCPT command first\r\n";
    if (!wellFormed) return "501 Syntax: BDAT count [LAST]\r\n";
    const int64_t limit =
        transaction.chunked ? transaction.dataLimit : session.settings().maxMessageSize;
    if (limit > 0 && count > static_cast<uint64_t>(limit - transaction.dataBytes)) {
        return "552 Message size exceeds fixed maximum message size\r\n";
    }
    return nullptr;
}

// The first chunk of a message: MailStart, and the file opened. Go on or stop;
// a refusal is left in the chunk.
bool BeginMessage(Session& session, ChunkInProgress& chunk) {
    if (!session.Raise(&ServerLink::RaiseMailStart)) return false;
    if (session.HostRefuses()) {
        // The host's reply answers the chunk; this only stands in for it.
        chunk.refusal = "554 Message refused\r\n";
        return true;
    }
    session.DiscardHostReply();  // anything else the host said would be untrue
    if (!OpenMessage(session)) {
        chunk.refusal = "451 unable to receive mail at this time, try later\r\n";
        return true;
    }
    session.transaction().chunked = true;
    return session.SetState(StateSendingMessage);
}

// Every octet of the chunk has come.
bool ChunkEnded(Session& session) {
    ChunkInProgress& chunk = session.chunk();
    if (chunk.silent) {
        chunk = {};
        return true;
    }
    const ChunkInProgress ended = chunk;
    chunk = {};
    if (ended.refusal != nullptr) {
        if (!ended.endsMessage) {
            session.Reply(ended.refusal);
            return true;
        }
        // Over LMTP only the end of a message is answered for each recipient.
        return ended.last ? LeaveDataPhase(session, ended.refusal)
                          : LeaveDataPhaseOnce(session, ended.refusal);
    }
    if (!ended.last) {
        session.Reply("250 " + std::to_string(ended.size) + " octets received\r\n");
        return true;
    }
    return ConcludeMessage(session, CloseMessage(session));
}

}  // namespace

bool HandleBdat(Session& session, Argument argument) {
    uint64_t count = 0;
    bool last = false;
    bool wellFormed = false;
    if (!ReadChunkArgument(argument.view(), &count, &last, &wellFormed)) {
        // What follows cannot be told from commands: nothing can be read safely.
        return session.CloseWith("501 Syntax: BDAT count [LAST]\r\n");
    }
    ChunkInProgress& chunk = session.chunk();
    chunk = {};
    chunk.size = count;
    chunk.last = last;
    chunk.refusal = RefusalBefore(session, count, wellFormed);
    // A host's refusing reply in Command refuses the chunk; it answers it.
    if (chunk.refusal == nullptr && session.HostRefuses())
        chunk.refusal = "554 Message refused\r\n";
    if (chunk.refusal == nullptr && !session.transaction().chunked) {
        if (!BeginMessage(session, session.chunk())) return false;
    }
    // Once the envelope is complete, a chunk refused fails its message, so
    // that no later chunk makes a message without it; LAST ends it anyway.
    // A refusal before that leaves the transaction as it is.
    const bool pastEnvelope = PreconditionHolds(session, Needs::Recipient) &&
                              PreconditionHolds(session, Needs::TlsIfRequired);
    chunk.endsMessage = pastEnvelope && (chunk.last || chunk.refusal != nullptr);
    chunk.stores = chunk.refusal == nullptr;
    if (count == 0) return ChunkEnded(session);
    session.connection().TakeOctets(count);
    return true;
}

bool ChunkOctetsReceived(Session& session, const char* data, size_t length, bool last) {
    session.RestartIdleTimerForData();
    if (session.chunk().stores) {
        Transaction& transaction = session.transaction();
        const std::string_view octets(data, length);
        transaction.dataBytes += static_cast<int64_t>(length);
        if (transaction.quoteFromLines) {
            transaction.chunkQuoter.Feed(
                octets, [&transaction](std::string_view bytes) { transaction.file.Write(bytes); });
        } else {
            transaction.file.Write(octets);
        }
    }
    return !last || ChunkEnded(session);
}

void SkipChunkOf(Session& session, std::string_view line) {
    if (!session.settings().chunking || line.size() < 5) return;
    if (AsciiUpper(line[0]) != 'B' || AsciiUpper(line[1]) != 'D' || AsciiUpper(line[2]) != 'A' ||
        AsciiUpper(line[3]) != 'T' || line[4] != ' ') {
        return;
    }
    std::string argument(line.substr(5));
    uint64_t count = 0;
    bool last = false;
    bool wellFormed = false;
    if (!ReadChunkArgument(TrimArgument(argument.data()), &count, &last, &wellFormed) ||
        count == 0) {
        return;
    }
    ChunkInProgress& chunk = session.chunk();
    chunk = {};
    chunk.size = count;
    chunk.silent = true;
    session.connection().TakeOctets(count);
}

}  // namespace ovt::smtp
