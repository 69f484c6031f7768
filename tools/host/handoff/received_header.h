// The Received line the program puts at the top of each message it stores or
// hands on: who sent it (the name the client gave, its address), who took it,
// how (SMTP, ESMTP, LMTP with the S, A and UTF8 marks), over which TLS, under
// which id, for whom and when.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace ovt::host {

struct ReceivedFacts {
    std::string helo;           // the HELO/EHLO/LHLO argument; empty: none was given
    bool extended = false;      // EHLO (or LHLO) rather than HELO
    bool lmtp = false;          // the listener speaks LMTP
    std::string clientName;     // the client's name when one was looked up; may be empty
    std::string clientAddress;  // IPv4 dotted or IPv6 text
    std::string byHost;         // our host name
    std::string tlsProtocol;    // "TLSv1.3"; empty: not over TLS
    std::string tlsCipher;      // "TLS_AES_256_GCM_SHA384"
    bool authenticated = false;
    bool smtpUtf8 = false;  // the transaction declared SMTPUTF8
    std::string id;         // the session's and the message's id, "s12.3"
    std::vector<std::string> recipients;
    std::time_t when = 0;
};

// The protocol name of the "with" clause (SMTP, ESMTP, ESMTPSA, LMTPA,
// UTF8SMTPS, ...).
std::string ReceivedProtocol(const ReceivedFacts& facts);

// The whole header field, folded, ending in CR LF.
std::string ReceivedHeader(const ReceivedFacts& facts);
// The same, appended to `out` (no string of its own on the way).
void AppendReceivedHeader(const ReceivedFacts& facts, std::string& out);

// A date as header fields write it, in the local time zone:
// "Sun, 03 Jan 2027 04:40:00 +0000".
std::string HeaderDate(std::time_t when);

// Client text as it may stand in the Received field: printable ASCII with
// spaces, parentheses, backslashes and semicolons replaced by '?' (so that it
// can neither end a comment nor the field's tokens), at most `maxBytes` long.
std::string HeaderCommentSafe(std::string_view text, size_t maxBytes = 255);

}  // namespace ovt::host
