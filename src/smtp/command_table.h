// The command table: verbs, compared byte for byte after upper-casing, in
// table order, each with its handler, the preconditions the dispatcher checks
// before it calls the handler (in row order, each with the reply that refuses
// the command when it does not hold), whether the command ends the session,
// and when the server serves it at all (a verb it does not serve is as
// unknown as any other).
#pragma once

#include <cstdint>
#include <string_view>

namespace ovt::smtp {

class Session;
struct SessionSettings;

// A command's argument as every handler gets it: the text after the verb's
// space with its blanks trimmed from both ends (see TrimArgument), writable
// in place and NUL-terminated; empty when the line had no space.
struct Argument {
    char* text;
    int32_t length;

    static Argument Trimmed(char* afterSpace);
    static Argument None(char* lineEnd) { return {lineEnd, 0}; }
    std::string_view view() const { return {text, static_cast<size_t>(length)}; }
};

// A handler sends its own replies and returns go on, or stop when the server
// did not survive an event (or the host ended the session inside one).
using CommandHandler = bool (*)(Session& session, Argument argument);

enum class Needs : uint8_t {
    Nothing,
    Helo,           // HELO or EHLO has been given
    NoHelo,         // neither has been given yet
    Sender,         // the message has a sender
    NoSender,       // the message has no sender yet
    Recipient,      // the message has a recipient
    Authenticated,  // an Authentication of 2 or more asks for it: the client has authenticated
    AuthAvailable,  // AUTH is offered and the client has not authenticated or begun to
    AuthHere,       // AUTH may run on this connection: TLS is not configured, the
                    // connection is secure, or AUTH in the clear is allowed
    TlsIfRequired,  // TLS is not required (or not configured), or the connection is secure
    TlsConfigured,  // the server is configured for TLS
    NotSecure,      // the connection is not encrypted yet
};

struct Precondition {
    Needs needs;
    const char* refusal;  // the whole reply, CR LF included
};

// What else a row says of its command (Command::traits).
enum CommandTrait : uint8_t {
    kSmtpOnly = 1,       // served while the server speaks SMTP (HELO, EHLO)
    kLmtpOnly = 2,       // served while it speaks LMTP (LHLO)
    kChunkingOnly = 4,   // served with Chunking (BDAT)
    kBetweenChunks = 8,  // may come between the chunks of a BDAT message
};

struct Command {
    std::string_view verb;
    CommandHandler handler;
    Precondition checks[4];  // unused ones need Nothing
    bool endsSession;        // no line after it is read
    uint8_t traits = 0;      // CommandTrait
};

// The refusal of a command that may not come between the chunks of BDAT.
constexpr const char* kNotBetweenChunks = "503 Only BDAT, RSET, NOOP or QUIT may follow BDAT\r\n";

// The row of a verb the server serves with these settings, or null.
const Command* FindCommand(std::string_view upperVerb, const SessionSettings& settings);

// Whether `needs` holds for the session now.
bool PreconditionHolds(Session& session, Needs needs);

// The handlers.
bool HandleQuit(Session& session, Argument argument);
bool HandleMail(Session& session, Argument argument);
bool HandleRcpt(Session& session, Argument argument);
bool HandleData(Session& session, Argument argument);
bool HandleRset(Session& session, Argument argument);
bool HandleNoop(Session& session, Argument argument);
bool HandleExpn(Session& session, Argument argument);
bool HandleVrfy(Session& session, Argument argument);
bool HandleEhlo(Session& session, Argument argument);
bool HandleHelo(Session& session, Argument argument);
bool HandleLhlo(Session& session, Argument argument);
bool HandleHelp(Session& session, Argument argument);
bool HandleAuth(Session& session, Argument argument);
bool HandleStartTls(Session& session, Argument argument);
bool HandleBdat(Session& session, Argument argument);

}  // namespace ovt::smtp
