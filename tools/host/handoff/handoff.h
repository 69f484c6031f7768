// What the program hands on, and how the answer comes back. A target (a
// command, a downstream server, a web hook) takes the message and calls its
// `done` exactly once, from a thread of its own, with the reply the client
// is to get. Nothing here runs on the SMTP loop.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ovt::host {

struct HandoffMessage {
    std::string path;  // the message file, when it has a name
    // A descriptor of it (a file made without a name has only that), closed
    // with the last copy; when set, read instead of `path`.
    std::shared_ptr<const int> fd;
    off_t offset = 0;  // where the message handed on starts in it (its Received line)
    std::string sender;
    std::vector<std::string> recipients;
    std::string clientAddress;
    int32_t clientPort = 0;
    std::string helo;
    std::string sessionId;  // the program's id of the session, "s12"
    std::string messageId;  // the session's and the message's, "s12.3"
    std::string authUser;   // empty: not authenticated
    std::string tlsProtocol;
    std::string tlsCipher;

    // A descriptor of the file of its own for reading (read it with pread:
    // it may share its offset); -1 with errno set when it cannot be had.
    int OpenFile() const;
    // Keeps a descriptor of the file open as `descriptor` (for reading) as
    // the message's file.
    void ShareDescriptor(int descriptor);
};

// One reply line without its CR LF, as "250 2.0.0 Ok".
struct HandoffVerdict {
    std::string reply;
    // For an LMTP client: one reply per recipient, in order; empty: `reply`
    // stands for every recipient.
    std::vector<std::string> perRecipient;

    int code() const;  // the reply's three digits; 451 when it has none
};

using HandoffDone = std::function<void(HandoffVerdict)>;

// Client text as it may stand in a reply or an environment variable: control
// bytes and DEL dropped, at most `maxBytes` long.
std::string WithoutControls(std::string_view text, size_t maxBytes = 200);

}  // namespace ovt::host
