#include "smtp/session.h"

#include <new>
#include <string>
#include <utility>

#include "ovt/host.h"
#include "platform/system/system_time.h"
#include "smtp/argument_text.h"
#include "smtp/auth_exchange.h"
#include "smtp/command_table.h"
#include "smtp/data_phase.h"
#include "smtp/enhanced_codes.h"
#include "smtp/host_reply.h"
#include "smtp/text_conversions.h"

namespace ovt::smtp {

namespace {
constexpr uint32_t kLargestTimerPeriod = 0x7FFFFFFF;
constexpr int64_t kNanosecondsPerMs = 1000000;

// What a session reads before a server adopts it: the defaults, owned by no one.
std::shared_ptr<const SessionSettings> UnattachedSettings() {
    static const SessionSettings defaults;
    return std::shared_ptr<const SessionSettings>(std::shared_ptr<const SessionSettings>(),
                                                  &defaults);
}
}  // namespace

Session::Session(SessionOwner* owner)
    : owner_(owner),
      settings_(UnattachedSettings()),
      startedAt_(platform::MonotonicNanoseconds()),
      connection_(new net::Connection(this)) {}

Session::Session(SessionOwner* owner, std::unique_ptr<net::Transport> transport)
    : owner_(owner),
      settings_(UnattachedSettings()),
      startedAt_(platform::MonotonicNanoseconds()),
      connection_(new net::Connection(this, std::move(transport))) {}

Session::~Session() {
    Close();
}

void Session::Close() {
    DropVerdict();
    connection_.reset();
    DiscardUnfinishedMessage();
    transaction_.file.Close();
}

void Session::DiscardUnfinishedMessage() {
    if (state_ == StateSendingMessage) transaction_.file.Discard();
}

void Session::StartSessionTimer() {
    SessionTimeOver(true);
}

bool Session::SessionTimeOver(bool armTimer) {
    const int64_t seconds = settings_->maxSessionSeconds;
    if (seconds <= 0) {
        if (armTimer) connection_->StopTimer(kSessionTimerId);
        return false;
    }
    const int64_t rest = startedAt_ + seconds * 1000000000 - platform::MonotonicNanoseconds();
    if (rest < 0) return true;
    if (armTimer) {
        // The longest period the timer takes; a later tick sets it for the rest.
        const int64_t restMs = rest / kNanosecondsPerMs + 1;
        connection_->StartTimer(
            restMs > kLargestTimerPeriod ? kLargestTimerPeriod : static_cast<uint32_t>(restMs),
            kSessionTimerId);
    }
    return false;
}

bool Session::EndForSessionTime() {
    connection_->StopTimer(kSessionTimerId);
    DiscardUnfinishedMessage();
    DiscardHostReply();
    if (connection_->handshaking()) {
        // A handshake under way gets no plaintext line.
        ending_ = true;
        StopIdleTimer();
        End();
        return false;
    }
    return CloseWith("421 Session time limit exceeded\r\n");
}

void Session::AttachServer(std::shared_ptr<const SessionSettings> settings,
                           std::unique_ptr<ServerLink> server) {
    settings_ = std::move(settings);
    server_ = std::move(server);
}

CommandEvent Session::RaiseCommand(std::string_view line, Bstr& command) {
    const uint32_t disconnects = hostDisconnects_;
    const CommandEvent raised = server_->RaiseCommand(line, command);
    if (raised == CommandEvent::Raised && hostDisconnects_ != disconnects)
        return CommandEvent::Stop;
    return raised;
}

void Session::WithdrawOffer(bool goOn) {
    offered_ = VerdictEvent::None;
    if (!goOn && deferred_) {
        // The event ended the command (or the server): nothing will wait.
        deferred_ = false;
        DropVerdict();
    }
}

bool Session::Defer() {
    if (offered_ == VerdictEvent::None || ending_ || pending_) return false;
    if (!deferred_) {
        deferred_ = true;
        deferredTicket_ = verdictSlot_.Open();
    }
    return true;
}

bool Session::AwaitVerdict(VerdictContinuation then) {
    deferred_ = false;
    pending_ = std::make_unique<PendingVerdict>(PendingVerdict{deferredTicket_, std::move(then)});
    // Whatever the host answered inside the event is set aside: Complete answers.
    DiscardHostReply();
    // The pending time-out bounds the wait, not the idle timer; the client's
    // further lines wait unread (a close or reset is still seen at once).
    SuspendIdleTimer();
    connection_->HoldInput();
    const int32_t timeout = settings_->pendingTimeoutMs;
    if (timeout > 0) connection_->StartTimer(static_cast<uint32_t>(timeout), kPendingTimerId);
    return true;
}

void Session::CompleteVerdict(uint32_t ticket, SmtpActions verdict,
                              std::unique_ptr<std::string> reply) {
    if (pending_ == nullptr || pending_->ticket != ticket) return;
    try {
        FinishVerdict(verdict, std::move(reply), false);
    } catch (const std::bad_alloc&) {
        DropClient();
    }
}

void Session::FinishVerdict(SmtpActions verdict, std::unique_ptr<std::string> reply,
                            bool timedOut) {
    const std::unique_ptr<PendingVerdict> done = std::move(pending_);
    connection_->StopTimer(kPendingTimerId);
    verdictSlot_.Close();
    ServerLink* link = server();
    if (link == nullptr || ending_ || !link->Listed()) return;
    hostReply_ = std::move(reply);
    // The lines that waited go on from the next turn of the loop, unless the
    // command holds them again (a failed AUTH's delay).
    connection_->ResumeInput();
    // The command goes on where the event left it.
    const uint32_t disconnects = hostDisconnects_;
    bool goOn = done->then(*this, verdict, timedOut) && CheckErrorLimit();
    connection_->FlushQueue();
    if (!goOn && !ending_ && hostDisconnects_ != disconnects && server() != nullptr) {
        // The host's Disconnect inside an event of the command ended it; a user
        // the host still holds goes on with the lines after it, as commands.
        if (state_ == StateSendingAuth) {
            authStatus = AuthInvalid;
            SetStateQuietly(StateLoggedIn);
        }
        goOn = true;
    }
    if (!goOn || pending_ != nullptr) return;
    if (state_ != StateConnecting) StartIdleTimer();
}

void Session::DropVerdict() {
    deferred_ = false;
    verdictSlot_.Close();
    if (pending_ == nullptr) return;
    pending_.reset();
    if (connection_) connection_->StopTimer(kPendingTimerId);
}

void Session::AbandonPendingVerdict() {
    if (pending_ == nullptr) return;
    DropVerdict();
    connection_->Abort();
}

void Session::QueueGreeting() {
    if (const std::unique_ptr<std::string> reply = TakeHostReply()) {
        connection_->QueueBytes(FormatHostReply(*reply));
        return;
    }
    // The greeting leaves up to its first NUL byte.
    const std::string greeting = "220 " + HostTextForReply(settings_->greeting) + " ready.\r\n";
    connection_->QueueText(greeting.c_str());
}

void Session::Reply(std::string_view text) {
    if (SendHostReply()) return;
    SendOwn(text);
}

std::string Session::OwnReply(std::string_view text) const {
    if (!settings_->enhancedStatusCodes) return std::string(text);
    return WithEnhancedCodes(text, replyContext_);
}

void Session::SendOwn(std::string_view reply) {
    if (!settings_->enhancedStatusCodes) {
        Send(reply);
        return;
    }
    Send(WithEnhancedCodes(reply, replyContext_));
}

void Session::Send(std::string_view reply) {
    if (IsErrorReply(reply)) ++errorReplies_;
    connection_->SendBytes(reply);
}

bool Session::HostRefuses() const {
    return hostReply_ != nullptr && IsErrorReply(*hostReply_);
}

bool Session::SendHostReply() {
    if (hostReply_ == nullptr) return false;
    const std::string reply = FormatHostReply(*hostReply_);
    hostReply_.reset();
    Send(reply);
    return true;
}

void Session::NewTransaction() {
    // A message left unfinished (RSET between the chunks of BDAT, a refused
    // chunk) is not kept: an appended file is cut back to what it held.
    if (transaction_.file.is_open()) transaction_.file.Discard();
    if (owner_ != nullptr) owner_->TransactionEnds(transaction_);
    transaction_.Clear();
}

bool Session::CloseWith(std::string_view reply) {
    ending_ = true;
    heldAuthReply_.reset();
    StopIdleTimer();
    connection_->StopTimer(kAuthDelayTimerId);
    connection_->HoldInput();
    connection_->SendBytes(OwnReply(reply));
    connection_->FlushQueue();
    connection_->EndOutput();
    End();
    return false;
}

bool Session::CheckErrorLimit() {
    if (ending_) return false;
    // Only a new error reply can reach the limit.
    if (errorReplies_ == errorsChecked_) return true;
    errorsChecked_ = errorReplies_;
    if (server() == nullptr) return false;
    const int32_t limit = settings_->maxErrors;
    if (limit <= 0 || errorReplies_ < limit) return true;
    return CloseWith("421 Too many errors\r\n");
}

bool Session::AuthFailed() {
    const SessionSettings& settings = *settings_;
    ++authFailures_;
    heldAuthCloses_ = settings.maxAuthFailures > 0 && authFailures_ >= settings.maxAuthFailures;
    // The reply is settled now: a host's reply from Authenticate replaces it.
    if (hostReply_ != nullptr) {
        heldAuthReply_ = std::make_unique<std::string>(FormatHostReply(*hostReply_));
        hostReply_.reset();
    } else {
        heldAuthReply_ = std::make_unique<std::string>(OwnReply("535 Authentication failed\r\n"));
    }
    if (settings.authFailureDelayMs > 0) {
        // The loop serves the other clients meanwhile; this client's further
        // lines wait unread until the answer has gone.
        connection_->HoldInput();
        if (connection_->StartTimer(static_cast<uint32_t>(settings.authFailureDelayMs),
                                    kAuthDelayTimerId) != 0) {
            return true;
        }
        connection_->ResumeInput();
    }
    return AnswerAuthFailure();
}

bool Session::AnswerAuthFailure() {
    connection_->StopTimer(kAuthDelayTimerId);
    if (!heldAuthReply_) return true;
    const std::string reply = std::move(*heldAuthReply_);
    heldAuthReply_.reset();
    Send(reply);
    if (heldAuthCloses_) return CloseWith("421 Too many authentication failures\r\n");
    return SetState(StateLoggedIn);
}

void Session::StartIdleTimer() {
    if (server() == nullptr) return;
    const int64_t seconds = settings_->timeoutSeconds;
    if (seconds <= 0) {
        // A Timeout of 0 or less turns the idle time-out off.
        StopIdleTimer();
        return;
    }
    const int64_t period = seconds * 1000;
    const uint32_t periodMs =
        period > kLargestTimerPeriod ? kLargestTimerPeriod : static_cast<uint32_t>(period);
    const int64_t now = platform::MonotonicNanoseconds();
    idleSuspended_ = false;
    idleDeadline_ = now + static_cast<int64_t>(periodMs) * kNanosecondsPerMs;
    if (!idleArmed_ || idleNextFire_ > idleDeadline_) {
        ArmIdleTimer(now, periodMs);
    } else {
        idleRestarted_ = true;
    }
}

void Session::RestartIdleTimerForData() {
    const int64_t tick = platform::CoarseMonotonicNanoseconds();
    if (tick == dataTimerRestart_) return;
    dataTimerRestart_ = tick;
    StartIdleTimer();
}

void Session::ArmIdleTimer(int64_t now, uint32_t periodMs) {
    connection_->StartTimer(periodMs, kIdleTimerId);
    idleArmed_ = true;
    idleRestarted_ = false;
    idleArmedPeriodMs_ = periodMs;
    idleNextFire_ = now + static_cast<int64_t>(periodMs) * kNanosecondsPerMs;
}

void Session::StopIdleTimer() {
    connection_->StopTimer(kIdleTimerId);
    idleArmed_ = false;
    idleSuspended_ = false;
}

bool Session::LineReceived(char* line, int32_t length, bool crlf, net::Connection*) {
    try {
        if (!HandleLine(line, length, crlf)) return false;
    } catch (const std::bad_alloc&) {
        DropClient();
        return false;
    }
    // When nothing but this notification holds the owner any more, the host
    // and the server have let go of it: it goes once the line's handling
    // returns, and no further line is handled.
    return owner_ == nullptr || owner_->SessionWanted();
}

bool Session::OctetsReceived(const char* data, size_t length, bool last, net::Connection*) {
    try {
        if (server() == nullptr) {
            connection_->DiscardInput();
            return false;
        }
        if (ending_) return false;
        const uint32_t disconnects = hostDisconnects_;
        ++handlingLines_;
        const bool goOn = ChunkOctetsReceived(*this, data, length, last);
        --handlingLines_;
        if (!goOn) {
            if (ending_ || hostDisconnects_ == disconnects || server() == nullptr) return false;
            // As for a line: the host's Disconnect ended the message that its
            // event would have finished; a user the host still holds goes on.
            if (!transaction_.file.is_open()) {
                transaction_.chunked = false;
                SetStateQuietly(StateLoggedIn);
            }
        }
        // The session's time ran out while the octets were handled.
        if (sessionTimeOver_ && handlingLines_ == 0 && !ending_) return EndForSessionTime();
        if (!CheckErrorLimit()) return false;
    } catch (const std::bad_alloc&) {
        DropClient();
        return false;
    }
    return owner_ == nullptr || owner_->SessionWanted();
}

bool Session::HandleLine(char* line, int32_t length, bool crlf) {
    // A session whose server is gone serves nothing more: what arrives is
    // read and dropped. One that a limit ended handles nothing more.
    if (server() == nullptr) {
        connection_->DiscardInput();
        return false;
    }
    if (ending_) return false;
    ++handlingLines_;
    const bool goOn = RouteLine(line, length, crlf);
    --handlingLines_;
    if (!goOn) return false;
    // The session's time ran out while the line was handled.
    if (sessionTimeOver_ && handlingLines_ == 0 && !ending_) return EndForSessionTime();
    return CheckErrorLimit();
}

bool Session::RouteLine(char* line, int32_t length, bool crlf) {
    const bool previousCrLf = lastLineCrLf_;
    lastLineCrLf_ = crlf;
    const uint32_t disconnects = hostDisconnects_;
    bool goOn = false;
    switch (state_) {
        case StateSendingMessage:
            // Between the chunks of BDAT the lines are commands.
            if (transaction_.chunked) {
                goOn = DispatchCommand(line, length);
                break;
            }
            goOn = DataLineReceived(*this, line, length, crlf && previousCrLf,
                                    connection_->last_line_whole());
            break;
        case StateSendingAuth:
            DiscardHostReply();
            goOn = AuthLineReceived(*this, line, length);
            break;
        default:
            goOn = DispatchCommand(line, length);
            break;
    }
    if (!goOn && !ending_ && hostDisconnects_ != disconnects && server() != nullptr) {
        // The host's Disconnect inside an event ended this line's command; a
        // user the host still holds goes on with the lines after it, as
        // commands: an AUTH exchange or a data phase that the event would have
        // finished is over.
        if (state_ == StateSendingAuth) authStatus = AuthInvalid;
        if (state_ == StateSendingAuth ||
            (state_ == StateSendingMessage && !transaction_.file.is_open())) {
            SetStateQuietly(StateLoggedIn);
        }
        connection_->set_large_reads(state_ == StateSendingMessage);
        return true;
    }
    // A message's data comes in large reads; commands in reads that bound
    // how many replies one read can bring.
    if (goOn) connection_->set_large_reads(state_ == StateSendingMessage);
    return goOn;
}

bool Session::DispatchCommand(char* line, int32_t length) {
    if (length <= 0) {
        // An empty line: no reply, no event, timer unchanged. One that only
        // looks empty because it starts with a NUL byte is still an error the
        // client made, and counts towards MaxErrors as an error reply would.
        if (!connection_->last_line_whole()) ++errorReplies_;
        return true;
    }
    SuspendIdleTimer();
    DiscardHostReply();

    // The timer ends the session at its time; a command that comes later
    // (a limit lowered since, or a timer that could not be set) ends it too.
    if (SessionTimeOver(false)) return EndForSessionTime();

    const std::string_view received(line, static_cast<size_t>(length));
    // The command as the handlers see it: the line itself while it is ASCII
    // and no sink has had it, otherwise a converted copy.
    std::string converted;
    bool useLine = false;
    Bstr command;
    switch (RaiseCommand(received, command)) {
        case CommandEvent::Stop:
            return false;
        case CommandEvent::Raised:
            if (command.length() == 0) {
                // The host took the command on itself; its reply, if it set one, answers it.
                // A chunk's octets are read all the same.
                SkipChunkOf(*this, received);
                SendHostReply();
                StartIdleTimer();
                return true;
            }
            if (HostTextIsAscii(command.get(), received)) {
                useLine = true;  // left as it came
            } else {
                converted = HostTextToBytes(command.get());
            }
            break;
        case CommandEvent::Unwatched:
            if (IsAscii(received)) {
                useLine = true;
            } else {
                converted = ClientBytesViaHostText(received);  // as the event would have left it
            }
            break;
    }
    char* text = useLine ? line : converted.data();
    const std::string_view whole(text, useLine ? received.size() : converted.size());

    // The verb runs up to the first space; bytes are counted throughout.
    const size_t space = whole.find(' ');
    std::string verb(whole.substr(0, space));
    for (char& c : verb) c = AsciiUpper(c);

    const Command* entry = FindCommand(verb, *settings_);
    replyContext_ = entry != nullptr ? entry->verb : std::string_view();
    if (entry != nullptr) {
        if (transaction_.chunked && (entry->traits & kBetweenChunks) == 0) {
            Reply(kNotBetweenChunks);
        } else if (const char* refusal = Refusal(*entry)) {
            Reply(refusal);
        } else {
            const Argument argument = space == std::string_view::npos
                                          ? Argument::None(text + whole.size())
                                          : Argument::Trimmed(text + space + 1);
            if (!entry->handler(*this, argument)) return false;
            if (entry->endsSession) return false;
        }
    } else {
        Reply("500 Command unrecognized: \"" + OneReplyLine(ClientBytesViaHostText(verb)) +
              "\"\r\n");
    }
    // A command that waits for the host's verdict restarts the timer when it ends.
    if (pending_ == nullptr) StartIdleTimer();
    return true;
}

const char* Session::Refusal(const Command& command) {
    for (const Precondition& check : command.checks) {
        if (!PreconditionHolds(*this, check.needs)) return check.refusal;
    }
    return nullptr;
}

bool Session::SetState(SmtpUserStates state) {
    if (state_ == state) return true;
    const SmtpUserStates old = state_;
    state_ = state;
    if (server() == nullptr) return true;
    return Raise(&ServerLink::RaiseStateChange, state, old);
}

bool Session::End() {
    DropVerdict();  // the client or the host ended it: a late Complete fails
    connection_->ShutdownWhenSent();
    if (server() == nullptr || raisingDisconnected_) return true;
    raisingDisconnected_ = true;
    const bool alive = server_->RaiseDisconnected();
    raisingDisconnected_ = false;
    if (!alive) return false;
    // The server's reference goes; the user itself is held by whoever called.
    server_->RemoveFromUsers();
    return true;
}

void Session::DropClient() {
    connection_->Abort();
    DiscardUnfinishedMessage();
    try {
        End();
    } catch (const std::bad_alloc&) {
        // Not even Disconnected could be raised: the user still leaves the users.
        if (ServerLink* link = server()) link->RemoveFromUsers();
    }
}

void Session::Disconnect() {
    if (admitting_) {
        disconnectedWhileAdmitting_ = true;
        return;
    }
    if (raisingDisconnected_) return;
    ++hostDisconnects_;
    End();
}

void Session::SendCompleted(int32_t, net::Connection*) {
    try {
        if (server() == nullptr) return;
        if (state_ != StateConnecting) return;
        StartIdleTimer();
        SetState(StateLoggedIn);
    } catch (const std::bad_alloc&) {
        DropClient();
    }
}

void Session::ConnectionClosed(int32_t, net::Connection*) {
    try {
        DiscardUnfinishedMessage();  // a client lost in the data phase
        End();
    } catch (const std::bad_alloc&) {
        DropClient();
    }
}

void Session::TimerFired(uint32_t id, net::Connection*) {
    try {
        HandleTimer(id);
    } catch (const std::bad_alloc&) {
        DropClient();
    }
}

void Session::HoldForCallback() {
    if (owner_ != nullptr) owner_->HoldSession();
}

void Session::ReleaseAfterCallback() {
    if (owner_ != nullptr) owner_->ReleaseSession();  // may destroy this session
}

void Session::HandleTimer(uint32_t id) {
    ServerLink* link = server();
    if (id == kSessionTimerId) {
        if (link == nullptr || ending_ || !link->Listed()) {
            connection_->StopTimer(id);
            return;
        }
        if (!SessionTimeOver(true)) return;  // a longer limit now, or a long one's tick
        if (handlingLines_ > 0) {
            // Inside a host's event: the line ends first.
            connection_->StopTimer(id);
            sessionTimeOver_ = true;
            return;
        }
        EndForSessionTime();
        return;
    }
    if (id == kAuthDelayTimerId) {
        if (link == nullptr || ending_ || !link->Listed()) {
            connection_->StopTimer(id);
            heldAuthReply_.reset();
            return;
        }
        if (!AnswerAuthFailure() || !CheckErrorLimit()) return;
        connection_->ResumeInput();
        return;
    }
    if (id == kPendingTimerId) {
        connection_->StopTimer(id);
        if (pending_ == nullptr) return;
        if (link == nullptr || ending_ || !link->Listed()) {
            DropVerdict();
            return;
        }
        FinishVerdict(Deny, std::make_unique<std::string>(kPendingTimeoutReply), true);
        return;
    }
    if (!idleArmed_) return;  // a tick that was already due when the timer stopped
    const int64_t now = platform::MonotonicNanoseconds();
    // The platform timer repeats at its period until it is set again.
    idleNextFire_ = now + static_cast<int64_t>(idleArmedPeriodMs_) * kNanosecondsPerMs;
    if (idleSuspended_) return;  // a command is being handled: its end restarts the timer
    if (idleRestarted_ && now < idleDeadline_) {
        // Restarted since it was set: wait for the rest of the time.
        const int64_t restMs = (idleDeadline_ - now + kNanosecondsPerMs - 1) / kNanosecondsPerMs;
        ArmIdleTimer(now, static_cast<uint32_t>(restMs));
        return;
    }
    if (link == nullptr || !link->Listed()) {
        // The session has already ended; a user the host still holds does not
        // time out a second time.
        StopIdleTimer();
        return;
    }
    DiscardHostReply();
    DiscardUnfinishedMessage();  // a client that stalled in the data phase
    // A handshake that did not finish in time gets no plaintext line.
    if (!connection_->handshaking()) Reply("421 timeout value exceeded... bye...\r\n");
    End();
}

}  // namespace ovt::smtp
