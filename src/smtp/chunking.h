// BDAT (RFC 3030): a message in counted chunks, "BDAT n" or "BDAT n LAST",
// each followed by exactly n octets that go into the message file as they
// are (no dot handling, no line assembly, streamed as they arrive) and
// answered once they have all come. The first accepted chunk raises
// MailStart and opens the file; LAST ends the message with MailReceived as
// the end of DATA does.
//
// A chunk that is refused (no MAIL or no recipient, past MaxMessageSize, a
// bad argument, a message that cannot be received) still has its n octets
// read, so that the stream stays in step, and is answered after them; a
// refusal of a message already begun ends that message. A count that cannot
// be read leaves nothing to keep in step with: the session ends. Between
// the chunks of a message only BDAT, RSET, NOOP and QUIT are served; RSET and
// QUIT discard the message, and DATA cannot follow BDAT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ovt::smtp {

class Session;

// The chunk whose octets are being read.
struct ChunkInProgress {
    uint64_t size = 0;
    // The reply that refuses the chunk once its octets are read, or null
    // (the host's reply, when it set one, goes in its place).
    const char* refusal = nullptr;
    bool last = false;
    // The octets are stored: the chunk is a part of the message.
    bool stores = false;
    // Its end ends the message: LAST, or a refusal that fails the message.
    bool endsMessage = false;
    // Its octets are read and dropped without an answer (a BDAT line the host
    // took on itself in Command).
    bool silent = false;
};

// A piece of the chunk's octets; `last` when it completes the chunk.
bool ChunkOctetsReceived(Session& session, const char* data, size_t length, bool last);

// A BDAT line that the host took on itself: its octets, when its count can
// be read, are read and dropped, and the host's reply is the only answer.
void SkipChunkOf(Session& session, std::string_view line);

}  // namespace ovt::smtp
