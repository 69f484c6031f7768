// One client's SMTP session: its state, its line routing (command lines go
// through the Command event and the command table, data lines into the
// message file, AUTH lines into the exchange), its idle timer, its message
// file and its connection.
//
// The session reaches the server only through its SessionHost, and only while
// the server exists; a session without a host (a user the host made on its
// own) serves nothing.
//
// Every entry point returns go on (true) or stop (false); stop means the
// server did not survive an event, or the connection may no longer be used:
// the caller then touches neither the session, nor its connection, nor the
// host.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/session_socket.h"
#include "ovt/smtp_interfaces.h"
#include "smtp/message_file.h"
#include "smtp/session_host.h"

namespace ovt::smtp {

constexpr uint32_t kIdleTimerId = 1;
// Holds the answer to a failed AUTH exchange for the server's AuthFailureDelay.
constexpr uint32_t kAuthDelayTimerId = 2;

struct Command;

class Session {
  public:
    // `owner` receives the connection's notifications and holds itself across
    // them; it hands them on to the entry points below.
    explicit Session(net::SessionSocketOwner* owner);
    // A session whose connection runs over `transport` from the start.
    Session(net::SessionSocketOwner* owner, std::unique_ptr<net::Transport> transport);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The server side, given once the server has adopted the session.
    void AttachHost(std::unique_ptr<SessionHost> host);
    // The host while its server exists, otherwise null.
    SessionHost* host() const { return host_ && host_->ServerAlive() ? host_.get() : nullptr; }

    // Entry points of the connection.
    bool LineReceived(char* line, int32_t length, bool crlf);
    void SendCompleted();
    void ConnectionClosed();
    void TimerFired(uint32_t id);

    // Closes the connection (unsent replies are dropped) and the message file
    // (what was written stays in it); for the owner's destruction.
    void Close();

    // The greeting, queued to leave with the connection's first write
    // notification: the component's own, or the reply the host set in
    // Connecting in its place.
    void QueueGreeting(const std::optional<std::u16string>& hostReply = std::nullopt);
    // Implicit TLS: the handshake starts at once; the greeting waits for it
    // and the idle timer covers it.
    void StartImplicitTls();
    // STARTTLS accepted: "220 Ready to start TLS", then the handshake once it
    // has gone; what the client sent after the command is dropped unread, and
    // the session is again as right after the greeting (no HELO domain, no
    // authentication, no sender or recipients), in the same state.
    void StartTls();
    // The connection's handshake has completed.
    bool secure() const { return secure_; }
    // TLS is configured for this connection's server (see SessionHost::TlsContext).
    bool TlsConfigured() const;
    // AUTH is offered and accepted on this connection: without TLS configured,
    // on a secure connection, or when the server allows AUTH in the clear.
    bool AuthAllowedHere() const;

    // Raises Disconnected and takes the user out of the server's users; an
    // encrypted stream is ended with close_notify after the queued replies.
    // While Disconnected is being raised, a further End does nothing.
    bool End();
    // After an allocation failed while serving the client: the connection is
    // closed at once and the session ends (Disconnected is raised if it can be).
    void DropClient();
    // The host's Disconnect. Inside Connecting it only marks the client to be
    // refused; inside Disconnected it does nothing; otherwise it ends the
    // session, and the command whose event the host was in ends there.
    void Disconnect();
    // Admission: Connecting is raised between these two; EndAdmission tells
    // whether the host called Disconnect meanwhile.
    void BeginAdmission() { admitting_ = true; }
    bool EndAdmission() {
        admitting_ = false;
        return disconnectedWhileAdmitting_;
    }
    // Counts the host's Disconnect calls: an event during which it changed has
    // ended the session that raised it.
    uint32_t host_disconnects() const { return hostDisconnects_; }

    // For the command handlers, the data phase and the AUTH exchange.
    SmtpUserStates state() const { return state_; }
    // Stores the new state first, then raises StateChange; true while the server exists.
    bool SetState(SmtpUserStates state);
    // Stores the new state without raising StateChange.
    void SetStateQuietly(SmtpUserStates state) { state_ = state; }
    // Sends a reply (collected with the other replies of the same read): the
    // host's reply for the command in its place when the host set one.
    void Reply(std::string_view text);
    // Whether the reply the host set for the command, if any, refuses it (a
    // 4xx or 5xx code): the command then changes nothing, whatever its events
    // answered.
    bool HostRefuses();
    // The host's reply for the command: the latest one the host set, as the
    // bytes it is sent as; null when the host set none.
    const std::string* PendingHostReply();
    // Sends the host's reply, if it set one; true when it did.
    bool SendHostReply();
    // Forgets a reply the host set outside the command now being handled.
    void DiscardHostReply();

    // Ends the session with a last reply of the component's own: no further
    // line is handled, Disconnected is raised and the user leaves the users.
    // Always false (stop), for the caller to return.
    bool CloseWith(std::string_view reply);
    // A failed AUTH exchange: its "535" answer, held for the server's
    // AuthFailureDelay while the connection's further lines wait, and after
    // MaxAuthFailures the end of the session.
    bool AuthFailed();
    // The idle timer, with the server's current Timeout. Restarting it only
    // moves its deadline; the platform timer is set again only when it would
    // fire after the new deadline, or when it fires before the deadline.
    // Suspending (while a command is handled) keeps it from ending the session
    // until the next restart.
    void StartIdleTimer();
    void SuspendIdleTimer() { idleSuspended_ = true; }
    void StopIdleTimer();
    net::SessionSocket& connection() { return *connection_; }

    // The session's fields.
    std::u16string heloDomain;
    SmtpAuthentications authStatus = AuthInvalid;
    std::u16string cramChallenge;
    // The client's address, and the credentials of the AUTH exchange.
    std::u16string hostname;
    std::u16string username;
    std::u16string password;
    MessageFile messageFile;  // open only in the data phase
    // When the data phase last restarted the idle timer (coarse clock, ns):
    // lines that arrive within the same tick share one restart.
    int64_t dataTimerRestart = -1;
    // The data phase: a line of the message was cut or held a NUL byte; body
    // lines are quoted against the From line.
    bool dataDamaged = false;
    bool quoteFromLines = false;
    bool exactData = false;  // no CR LF written after the data
    // The data phase: bytes received for the message (each line as stored,
    // with its CR LF) and the server's MaxMessageSize when DATA began.
    int64_t dataBytes = 0;
    int64_t dataLimit = 0;
    // The client's address as the listener saw it, for the per-address limit.
    std::u16string peerAddress;

  private:
    // Sets the platform timer to fire `periodMs` from `now`.
    void ArmIdleTimer(int64_t now, uint32_t periodMs);

    bool idleArmed_ = false;
    bool idleSuspended_ = false;
    bool idleRestarted_ = false;  // the deadline moved since the timer was set
    int64_t idleDeadline_ = 0;    // monotonic ns
    int64_t idleNextFire_ = 0;    // when the armed timer fires next (monotonic ns)
    uint32_t idleArmedPeriodMs_ = 0;

    bool RouteLine(char* line, int32_t length, bool crlf);
    bool DispatchCommand(char* line, int32_t length);
    // Hands a finished reply to the connection and counts error replies.
    void Send(std::string_view reply);
    // The end of the wait of a failed AUTH exchange.
    bool AnswerAuthFailure();
    // After a line's replies: the end of the session when MaxErrors is reached.
    bool CheckErrorLimit();
    // The reply of the first precondition of `command` that does not hold, or null.
    const char* Refusal(const Command& command);
    // Switches the connection to TLS over the server's context.
    void SwitchToTls();

    SmtpUserStates state_ = StateConnecting;
    bool admitting_ = false;
    bool disconnectedWhileAdmitting_ = false;
    bool raisingDisconnected_ = false;
    uint32_t hostDisconnects_ = 0;
    // When the session began (monotonic clock, ns).
    int64_t startedAt_;
    // Error replies sent and failed AUTH exchanges, for the server's limits.
    int32_t errorReplies_ = 0;
    int32_t errorsChecked_ = 0;
    int32_t authFailures_ = 0;
    // The session has been ended by a limit: nothing more is handled.
    bool ending_ = false;
    // A failed AUTH exchange's answer waiting for its delay, and whether the
    // session ends with it. This reply and the next are made only when
    // needed, so that an idle session does not carry them.
    std::unique_ptr<std::string> heldAuthReply_;
    bool heldAuthCloses_ = false;
    // The host's reply for the current command, as bytes to send, once taken
    // from the host.
    std::unique_ptr<std::string> hostReply_;
    // Whether the last line handed to the session was ended by CR LF.
    bool lastLineCrLf_ = true;
    bool secure_ = false;
    std::unique_ptr<SessionHost> host_;
    std::unique_ptr<net::SessionSocket> connection_;
};

}  // namespace ovt::smtp
