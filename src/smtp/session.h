// One client's SMTP session: its state, its line routing (command lines go
// through the Command event and the command table, data lines into the
// message file, AUTH lines into the exchange), its idle timer, its
// transaction, the host's reply for the command being handled, and its
// connection, whose notifications come to the session directly.
//
// The session belongs to its owner (the user the host sees), which it holds
// across every notification. It reads the server's settings from their
// shared block and reaches the server only through its ServerLink, and only
// while the server exists; a session without a server (a user the host made
// on its own) serves nothing.
//
// Every entry point returns go on (true) or stop (false); stop means the
// server did not survive an event, or the connection may no longer be used:
// the caller then touches neither the session, nor its connection, nor the
// server.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/connection.h"
#include "ovt/smtp_interfaces.h"
#include "smtp/chunking.h"
#include "smtp/deferred_verdict.h"
#include "smtp/server_link.h"
#include "smtp/session_owner.h"
#include "smtp/session_settings.h"
#include "smtp/transaction.h"

namespace ovt::smtp {

constexpr uint32_t kIdleTimerId = 1;
// Holds the answer to a failed AUTH exchange for the server's AuthFailureDelay.
constexpr uint32_t kAuthDelayTimerId = 2;
// Bounds the wait for a deferred verdict by the server's PendingTimeout.
constexpr uint32_t kPendingTimerId = 3;
// What the client is told when the host's deferred verdict does not come in time.
constexpr const char* kPendingTimeoutReply = "451 4.3.0 No answer in time, try again later";
// Ends a session that has lasted the server's MaxSessionTime, wherever it is.
constexpr uint32_t kSessionTimerId = 4;

struct Command;

class Session final : private net::ConnectionOwner {
  public:
    // `owner` is held across the connection's notifications; a session
    // without one is kept alive by whoever made it.
    explicit Session(SessionOwner* owner);
    // A session whose connection runs over `transport` from the start.
    Session(SessionOwner* owner, std::unique_ptr<net::Transport> transport);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Adoption by a server: its settings, read by reference from now on, and
    // the link to it.
    void AttachServer(std::shared_ptr<const SessionSettings> settings,
                      std::unique_ptr<ServerLink> server);
    const SessionSettings& settings() const { return *settings_; }
    // The link while its server exists, otherwise null.
    ServerLink* server() const {
        return server_ != nullptr && server_->ServerAlive() ? server_.get() : nullptr;
    }

    // Raises an event through the server link (which must exist): go on, or
    // stop when the server did not live through the event or the host's
    // Disconnect inside it ended the session, and with it the command.
    template <class... Params, class... Args>
    bool Raise(bool (ServerLink::*event)(Params...), Args&&... args) {
        const uint32_t disconnects = hostDisconnects_;
        if (!(server_.get()->*event)(std::forward<Args>(args)...)) return false;
        return hostDisconnects_ == disconnects;
    }
    // Command, the same way: Stop for either reason.
    CommandEvent RaiseCommand(std::string_view line, Bstr& command);

    // Verdicts the host answers later (ISmtpUser3). An event that carries a
    // verdict is raised with RaiseVerdict (or between OfferVerdict and
    // WithdrawOffer); when the host called Defer inside it (deferred()), the
    // command hands what it does with the verdict to AwaitVerdict and
    // returns. No further line is handled until the verdict comes
    // (CompleteVerdict), the PendingTimeout passes or the session ends.
    template <class... Params, class... Args>
    bool RaiseVerdict(VerdictEvent event, bool (ServerLink::*raise)(Params...), Args&&... args) {
        OfferVerdict(event);
        const bool goOn = Raise(raise, std::forward<Args>(args)...);
        WithdrawOffer(goOn);
        return goOn;
    }
    void OfferVerdict(VerdictEvent event) {
        offered_ = event;
        deferred_ = false;
    }
    // `goOn`: the command goes on after the event; otherwise a deferral made
    // in it is dropped.
    void WithdrawOffer(bool goOn);
    bool deferred() const { return deferred_; }
    // The host's Defer: false outside an event that carries a verdict.
    bool Defer();
    // Waits for the deferred verdict; true (go on) for the command to return.
    bool AwaitVerdict(VerdictContinuation then);
    // On the loop's thread, from the host's Complete: the verdict of `ticket`,
    // and the host's reply for it (null: the component's own).
    void CompleteVerdict(uint32_t ticket, SmtpActions verdict, std::unique_ptr<std::string> reply);
    bool verdict_pending() const { return pending_ != nullptr; }
    // What other threads may touch: whether a verdict is pending.
    VerdictSlot& verdict_slot() { return verdictSlot_; }
    // The server stops: a session that waits for a verdict is closed, without
    // events, and the verdict is no longer waited for.
    void AbandonPendingVerdict();

    // Closes the connection (unsent replies are dropped) and the message file
    // (a message still in its data phase is discarded, see
    // DiscardUnfinishedMessage); for the owner's destruction.
    void Close();
    // Once the server has listed the session: the timer of MaxSessionTime,
    // if the server has one. It ends the session wherever it is (data phase,
    // AUTH exchange, a held answer) with "421 Session time limit exceeded".
    void StartSessionTimer();

    // The greeting, queued to leave with the connection's first write
    // notification: the component's own, or the reply the host set in
    // Connecting in its place.
    void QueueGreeting();
    // Implicit TLS: the handshake starts at once; the greeting waits for it
    // and the idle timer covers it.
    void StartImplicitTls();
    // STARTTLS accepted: "220 Ready to start TLS", then the handshake once it
    // has gone; what the client sent after the command is dropped unread, and
    // the session is again as right after the greeting (no HELO domain, no
    // authentication, no sender or recipients), in the same state.
    void StartTls();
    // The connection's handshake has completed, with this protocol and cipher
    // suite (empty before TLS).
    bool secure() const { return secure_; }
    void set_secure(bool secure) { secure_ = secure; }
    const std::u16string& tls_protocol() const;
    const std::u16string& tls_cipher() const;
    void NoteTlsDetails(std::u16string protocol, std::u16string cipher);
    // TLS is configured for this connection's server (SessionSettings::tlsContext).
    bool TlsConfigured() const { return settings_->tlsContext != nullptr; }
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

    // For the command handlers, the data phase and the AUTH exchange.
    SmtpUserStates state() const { return state_; }
    // Stores the new state first, then raises StateChange; true while the server exists.
    bool SetState(SmtpUserStates state);
    // Stores the new state without raising StateChange.
    void SetStateQuietly(SmtpUserStates state) { state_ = state; }
    // Sends a reply (collected with the other replies of the same read): the
    // host's reply for the command in its place when the host set one. The
    // component's own reply gets its enhanced status code when the server
    // offers them (smtp/enhanced_codes.h).
    void Reply(std::string_view text);
    // The component's reply as it goes out: with its enhanced status code
    // when the server offers them, otherwise as it is.
    std::string OwnReply(std::string_view text) const;
    // The command whose replies are being sent, upper case (its row's verb):
    // what the enhanced status codes are chosen by. It stays until the next
    // command, so that the data phase and an AUTH exchange answer as theirs.
    std::string_view reply_context() const { return replyContext_; }

    // The host's reply for the command being handled: the whole reply as the
    // host set it with the user's Reply (as bytes, its code first, lines
    // separated by CR LF), or null when it set none.
    void SetHostReply(std::string reply) {
        hostReply_ = std::make_unique<std::string>(std::move(reply));
    }
    const std::string* host_reply() const { return hostReply_.get(); }
    std::unique_ptr<std::string> TakeHostReply() { return std::move(hostReply_); }
    // Whether the host's reply, if any, refuses the command (a 4xx or 5xx
    // code): the command then changes nothing, whatever its events answered.
    bool HostRefuses() const;
    // Sends the host's reply, if it set one; true when it did.
    bool SendHostReply();
    // Sends a reply that is complete as it is: the host's, formatted, or the
    // component's after OwnReply.
    void SendAsIs(std::string_view reply) { Send(reply); }
    // Forgets a reply the host set outside the command now being handled.
    void DiscardHostReply() { hostReply_.reset(); }

    // The transaction being collected, and the start of the next one. A
    // view the host still holds keeps the one that ends (SessionOwner).
    Transaction& transaction() { return transaction_; }
    void NewTransaction();
    // The BDAT chunk whose octets are being read.
    ChunkInProgress& chunk() { return chunk_; }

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
    // StartIdleTimer for every data line; the lines that arrive within one
    // tick of the coarse clock (a few milliseconds, typically the lines of one
    // read) share one restart: the deadline is the same to within that tick.
    void RestartIdleTimerForData();
    net::Connection& connection() { return *connection_; }

    // The session's fields.
    std::u16string heloDomain;
    SmtpAuthentications authStatus = AuthInvalid;
    std::u16string cramChallenge;
    // The client's address, and the credentials of the AUTH exchange.
    std::u16string hostname;
    std::u16string username;
    std::u16string password;
    // The client's address as the listener saw it, for the per-address limit.
    std::u16string peerAddress;

  private:
    // net::ConnectionOwner: the connection's notifications. A failed
    // allocation while one is handled closes this client only.
    bool LineReceived(char* line, int32_t length, bool crlf, net::Connection*) override;
    bool OctetsReceived(const char* data, size_t length, bool last, net::Connection*) override;
    void SendCompleted(int32_t error, net::Connection*) override;
    void ConnectionClosed(int32_t error, net::Connection*) override;
    void TimerFired(uint32_t id, net::Connection*) override;
    void HoldForCallback() override;
    void ReleaseAfterCallback() override;

    bool HandleLine(char* line, int32_t length, bool crlf);
    void HandleTimer(uint32_t id);
    bool RouteLine(char* line, int32_t length, bool crlf);
    bool DispatchCommand(char* line, int32_t length);
    // Hands a finished reply to the connection and counts error replies.
    void Send(std::string_view reply);
    // Send for the component's own reply (OwnReply).
    void SendOwn(std::string_view reply);
    // The end of the wait of a failed AUTH exchange.
    bool AnswerAuthFailure();
    // After a line's replies: the end of the session when MaxErrors is reached.
    bool CheckErrorLimit();
    // The reply of the first precondition of `command` that does not hold, or null.
    const char* Refusal(const Command& command);
    // Switches the connection to TLS over the server's context.
    void SwitchToTls();
    // Sets the platform timer to fire `periodMs` from `now`.
    void ArmIdleTimer(int64_t now, uint32_t periodMs);
    // The deferred verdict has come (or its time is up): the command goes on.
    void FinishVerdict(SmtpActions verdict, std::unique_ptr<std::string> reply, bool timedOut);
    // No verdict is waited for any more; a late Complete fails.
    void DropVerdict();
    // The session's time: false while MaxSessionTime has not passed (the
    // timer is set for the rest, when it runs), true once it has.
    bool SessionTimeOver(bool armTimer);
    // The session has lasted MaxSessionTime: the message in progress goes as
    // for a lost client, then the 421 and the close. Always false (stop).
    bool EndForSessionTime();
    // The component ends the data phase without the message (the client
    // left or timed out, a limit, the server's end): the message file is
    // discarded, an appended one cut back to what it held before it.
    void DiscardUnfinishedMessage();

    SessionOwner* owner_;
    std::shared_ptr<const SessionSettings> settings_;
    std::unique_ptr<ServerLink> server_;
    Transaction transaction_;
    ChunkInProgress chunk_;

    bool idleArmed_ = false;
    bool idleSuspended_ = false;
    bool idleRestarted_ = false;  // the deadline moved since the timer was set
    int64_t idleDeadline_ = 0;    // monotonic ns
    int64_t idleNextFire_ = 0;    // when the armed timer fires next (monotonic ns)
    uint32_t idleArmedPeriodMs_ = 0;
    // When the data phase last restarted the idle timer (coarse clock, ns).
    int64_t dataTimerRestart_ = -1;

    SmtpUserStates state_ = StateConnecting;
    std::string_view replyContext_;
    bool admitting_ = false;
    bool disconnectedWhileAdmitting_ = false;
    bool raisingDisconnected_ = false;
    // Counts the host's Disconnect calls: an event during which it changed has
    // ended the session that raised it.
    uint32_t hostDisconnects_ = 0;
    // When the session began (monotonic clock, ns).
    int64_t startedAt_;
    // Error replies sent and failed AUTH exchanges, for the server's limits.
    int32_t errorReplies_ = 0;
    int32_t errorsChecked_ = 0;
    int32_t authFailures_ = 0;
    // The session has been ended by a limit: nothing more is handled.
    bool ending_ = false;
    // Lines being handled (notifications can nest inside a host's event),
    // and a session time that ran out meanwhile: it ends the session once
    // the line is done.
    int handlingLines_ = 0;
    bool sessionTimeOver_ = false;
    // A failed AUTH exchange's answer waiting for its delay, and whether the
    // session ends with it. This reply, the host's and the TLS details are
    // made only when needed, so that an idle session does not carry them.
    std::unique_ptr<std::string> heldAuthReply_;
    // The event being raised whose verdict the host may defer, whether it
    // did, and then what the command does with the verdict once it comes.
    VerdictEvent offered_ = VerdictEvent::None;
    bool deferred_ = false;
    struct PendingVerdict {
        uint32_t ticket;
        VerdictContinuation then;
    };
    std::unique_ptr<PendingVerdict> pending_;
    uint32_t deferredTicket_ = 0;
    VerdictSlot verdictSlot_;
    bool heldAuthCloses_ = false;
    std::unique_ptr<std::string> hostReply_;
    struct TlsDetails {
        std::u16string protocol;
        std::u16string cipher;
    };
    std::unique_ptr<TlsDetails> tls_;
    // Whether the last line handed to the session was ended by CR LF.
    bool lastLineCrLf_ = true;
    bool secure_ = false;
    std::unique_ptr<net::Connection> connection_;
};

}  // namespace ovt::smtp
