// What a session needs of the server side: the settings it reads at the
// moment it needs them, the events it raises, the user's face for the host,
// the message being collected, and the users collection.
//
// Every Raise call answers go on (true) or stop (false); stop means the server
// did not survive the event, and the session then touches neither the host,
// nor its connection, nor itself again. By-reference answers are preset by
// the session and read afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ovt/smtp_interfaces.h"

namespace ovt::net::tls {
class TlsContext;
}

namespace ovt::smtp {

// The limits and options a session reads from the server; 0 is no limit.
struct SessionOptions {
    int32_t maxMessageSize = 0;      // bytes of message data
    int32_t maxRecipients = 0;       // accepted recipients of one message
    int32_t maxAuthFailures = 0;     // failed AUTH exchanges of one session
    int32_t authFailureDelayMs = 0;  // before a failed exchange is answered
    int32_t maxErrors = 0;           // 4xx and 5xx replies of one session
    int32_t maxSessionSeconds = 0;   // age of the session at a command
    bool smtpUtf8 = false;           // SMTPUTF8 offered and recorded
    bool authOptional = false;       // MAIL needs no AUTH whatever Authentication says
    bool exactMessageBytes = false;  // no CR LF after a message's data in its file
};

class SessionHost {
  public:
    virtual ~SessionHost() = default;

    // False once the server has been destroyed: nothing reaches it then, and
    // no other member may be called.
    virtual bool ServerAlive() const = 0;

    // Settings.
    virtual const std::u16string& MyHostname() const = 0;
    virtual const std::u16string& Greeting() const = 0;
    virtual const std::u16string& Goodbye() const = 0;
    virtual int32_t TimeoutSeconds() const = 0;
    virtual bool AddFromLine() const = 0;
    virtual SmtpAuthentications Authentication() const = 0;
    // TLS is configured: the context the server loaded at Start, while its
    // TlsMode asks for TLS; otherwise null.
    virtual const net::tls::TlsContext* TlsContext() const = 0;
    // Before TLS only the commands that lead to it are served (with TLS configured).
    virtual bool TlsRequired() const = 0;
    // AUTH is offered and accepted without TLS although TLS is configured.
    virtual bool AllowInsecureAuth() const = 0;
    // The connection's handshake has completed: the user reads as secure.
    virtual void NoteSecured(const char* protocol, const char* cipher) = 0;
    // Read at the moment the session needs them; a host that has none leaves
    // every limit off.
    virtual SessionOptions Options() const { return {}; }
    // Options().maxSessionSeconds alone, read at every command (a host may
    // answer it without making the whole set).
    virtual int32_t MaxSessionSeconds() const { return Options().maxSessionSeconds; }

    // The message being collected: its envelope, its file, and a fresh one.
    virtual const std::u16string& MailFrom() = 0;
    virtual void SetMailFrom(std::u16string_view address) = 0;
    virtual const std::u16string& MailTo() = 0;
    virtual void SetMailTo(std::u16string_view address) = 0;
    // The message's file name; a message without one is given a new temporary
    // file first (the name stays empty when none can be made).
    virtual const std::u16string& MessageFilename() = 0;
    virtual bool MessageFileAppend() = 0;
    // True when the last MessageFilename made the file just then: it is empty,
    // and no one else has had its name yet.
    virtual bool MessageFileJustMade() { return false; }
    // A descriptor the host opened for the message's file, which the
    // session writes through and never closes; -1 for none.
    virtual int MessageFileHandle() { return -1; }
    virtual void ReplaceMessage() = 0;
    // Every accepted recipient, the size of the data received, and the
    // client's SMTPUTF8 request, recorded on the message.
    virtual void AddRecipient(std::u16string_view) {}
    virtual int32_t RecipientCount() { return 0; }
    virtual void SetMessageSize(int64_t) {}
    virtual void SetMessageSmtpUtf8(bool) {}

    // The reply the host set for the command being handled (the whole reply,
    // its code first, lines separated by CR LF), taken: the next call gives
    // none until the host sets another.
    virtual std::optional<std::u16string> TakeHostReply() { return std::nullopt; }

    // The users collection: whether the user is still in it, and taking it out
    // (which releases the server's reference).
    virtual bool Listed() = 0;
    virtual void RemoveFromUsers() = 0;

    // Whether a Command event would reach any sink; when none would, the
    // session need not build the event's text.
    virtual bool CommandWatched() { return true; }

    // The events of a session, raised with the user as their first argument.
    virtual bool RaiseCommand(BSTR* command) = 0;
    virtual bool RaiseStateChange(SmtpUserStates newState, SmtpUserStates oldState) = 0;
    virtual bool RaiseDisconnected() = 0;
    virtual bool RaiseVerifyAddress(BSTR address, VARIANT* response) = 0;
    virtual bool RaiseMailFrom(BSTR* address, SmtpActions* action) = 0;
    virtual bool RaiseMailTo(BSTR* address, SmtpActions* action) = 0;
    virtual bool RaiseMailStart() = 0;
    virtual bool RaiseMailReset() = 0;
    virtual bool RaiseMailReceived(SmtpActions* action) = 0;
    virtual bool RaiseAuthenticate(BSTR username, BSTR password, SmtpAuthentications method,
                                   SmtpActions* action) = 0;
};

}  // namespace ovt::smtp
