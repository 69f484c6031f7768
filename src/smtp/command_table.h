// The command table: verbs, compared byte for byte after upper-casing, in
// table order, each with its handler, the preconditions the dispatcher checks
// before it calls the handler (in row order, each with the reply that refuses
// the command when it does not hold), and whether the command ends the
// session.
#pragma once

#include <cstdint>
#include <string_view>

namespace ovt::smtp {

class Session;

// A handler gets the argument (writable in place, NUL-terminated) and its
// length (-1 when the command line had no space); it sends its own replies
// and returns go on, or stop when the server did not survive an event.
using CommandHandler = bool (*)(Session& session, char* argument, int32_t length);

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

struct Command {
    std::string_view verb;
    CommandHandler handler;
    Precondition checks[4];  // unused ones need Nothing
    bool endsSession;        // no line after it is read
};

const Command* FindCommand(std::string_view upperVerb);

// Whether `needs` holds for the session now.
bool PreconditionHolds(Session& session, Needs needs);

// The handlers.
bool HandleQuit(Session& session, char* argument, int32_t length);
bool HandleMail(Session& session, char* argument, int32_t length);
bool HandleRcpt(Session& session, char* argument, int32_t length);
bool HandleData(Session& session, char* argument, int32_t length);
bool HandleRset(Session& session, char* argument, int32_t length);
bool HandleNoop(Session& session, char* argument, int32_t length);
bool HandleExpn(Session& session, char* argument, int32_t length);
bool HandleVrfy(Session& session, char* argument, int32_t length);
bool HandleEhlo(Session& session, char* argument, int32_t length);
bool HandleHelo(Session& session, char* argument, int32_t length);
bool HandleHelp(Session& session, char* argument, int32_t length);
bool HandleAuth(Session& session, char* argument, int32_t length);
bool HandleStartTls(Session& session, char* argument, int32_t length);

}  // namespace ovt::smtp
