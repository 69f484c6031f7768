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
#include "smtp/host_reply.h"
#include "smtp/text_conversions.h"

namespace ovt::smtp {

namespace {
constexpr uint32_t kLargestTimerPeriod = 0x7FFFFFFF;
constexpr int64_t kNanosecondsPerMs = 1000000;
}  // namespace

Session::Session(net::SessionSocketOwner* owner)
    : startedAt_(platform::MonotonicNanoseconds()), connection_(new net::SessionSocket(owner)) {}

Session::Session(net::SessionSocketOwner* owner, std::unique_ptr<net::Transport> transport)
    : startedAt_(platform::MonotonicNanoseconds()),
      connection_(new net::SessionSocket(owner, std::move(transport))) {}

Session::~Session() {
    Close();
}

void Session::Close() {
    connection_.reset();
    messageFile.Close();
}

void Session::AttachHost(std::unique_ptr<SessionHost> host) {
    host_ = std::move(host);
}

void Session::QueueGreeting(const std::optional<std::u16string>& hostReply) {
    if (hostReply) {
        connection_->QueueBytes(FormatHostReply(HostTextToBytes(*hostReply)));
        return;
    }
    // The greeting leaves up to its first NUL byte.
    const std::string greeting = "220 " + HostTextForReply(host_->Greeting()) + " ready.\r\n";
    connection_->QueueText(greeting.c_str());
}

void Session::Reply(std::string_view text) {
    if (SendHostReply()) return;
    Send(text);
}

void Session::Send(std::string_view reply) {
    if (IsErrorReply(reply)) ++errorReplies_;
    connection_->SendBytes(reply);
}

const std::string* Session::PendingHostReply() {
    if (SessionHost* server = host()) {
        if (std::optional<std::u16string> set = server->TakeHostReply()) {
            hostReply_ = std::make_unique<std::string>(FormatHostReply(HostTextToBytes(*set)));
        }
    }
    return hostReply_.get();
}

bool Session::HostRefuses() {
    const std::string* reply = PendingHostReply();
    return reply != nullptr && IsErrorReply(*reply);
}

bool Session::SendHostReply() {
    if (PendingHostReply() == nullptr) return false;
    const std::string reply = std::move(*hostReply_);
    hostReply_.reset();
    Send(reply);
    return true;
}

void Session::DiscardHostReply() {
    if (SessionHost* server = host()) server->TakeHostReply();
    hostReply_.reset();
}

bool Session::CloseWith(std::string_view reply) {
    ending_ = true;
    heldAuthReply_.reset();
    StopIdleTimer();
    connection_->StopTimer(kAuthDelayTimerId);
    connection_->HoldInput();
    connection_->SendBytes(reply);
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
    SessionHost* server = host();
    if (server == nullptr) return false;
    const int32_t limit = server->Options().maxErrors;
    if (limit <= 0 || errorReplies_ < limit) return true;
    return CloseWith("421 Too many errors\r\n");
}

bool Session::AuthFailed() {
    const SessionOptions options = host()->Options();
    ++authFailures_;
    heldAuthCloses_ = options.maxAuthFailures > 0 && authFailures_ >= options.maxAuthFailures;
    // The reply is settled now: a host's reply from Authenticate replaces it.
    if (PendingHostReply() != nullptr) {
        heldAuthReply_ = std::move(hostReply_);
    } else {
        heldAuthReply_ = std::make_unique<std::string>("535 Authentication failed\r\n");
    }
    if (options.authFailureDelayMs > 0) {
        // The loop serves the other clients meanwhile; this client's further
        // lines wait unread until the answer has gone.
        connection_->HoldInput();
        if (connection_->StartTimer(static_cast<uint32_t>(options.authFailureDelayMs),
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
    SessionHost* server = host();
    if (server == nullptr) return;
    const int64_t seconds = server->TimeoutSeconds();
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

bool Session::LineReceived(char* line, int32_t length, bool crlf) {
    // A session whose server is gone serves nothing more: what arrives is
    // read and dropped. One that a limit ended handles nothing more.
    if (host() == nullptr) {
        connection_->DiscardInput();
        return false;
    }
    if (ending_) return false;
    if (!RouteLine(line, length, crlf)) return false;
    return CheckErrorLimit();
}

bool Session::RouteLine(char* line, int32_t length, bool crlf) {
    const bool previousCrLf = lastLineCrLf_;
    lastLineCrLf_ = crlf;
    const uint32_t disconnects = hostDisconnects_;
    bool goOn = false;
    switch (state_) {
        case StateSendingMessage:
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
    if (!goOn && !ending_ && hostDisconnects_ != disconnects && host() != nullptr) {
        // The host's Disconnect inside an event ended this line's command; a
        // user the host still holds goes on with the lines after it, as
        // commands: an AUTH exchange or a data phase that the event would have
        // finished is over.
        if (state_ == StateSendingAuth) authStatus = AuthInvalid;
        if (state_ == StateSendingAuth ||
            (state_ == StateSendingMessage && !messageFile.is_open())) {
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
    if (length <= 0) return true;  // an empty line: no reply, no event, timer unchanged
    SessionHost* server = host();
    if (server == nullptr) return false;
    SuspendIdleTimer();
    DiscardHostReply();

    const int32_t maxSeconds = server->MaxSessionSeconds();
    if (maxSeconds > 0 &&
        platform::MonotonicNanoseconds() - startedAt_ > int64_t{maxSeconds} * 1000000000) {
        return CloseWith("421 Session time limit exceeded\r\n");
    }

    const std::string_view received(line, static_cast<size_t>(length));
    // The command as the handlers see it: the line itself while it is ASCII
    // and no sink has had it, otherwise a converted copy.
    std::string converted;
    bool useLine = false;
    if (server->CommandWatched()) {
        BSTR command = ClientBytesToBstr(received);
        const bool alive = server->RaiseCommand(&command);
        const Bstr held = Bstr::Attach(command);
        if (!alive) return false;
        if (command == nullptr || SysStringLen(command) == 0) {
            // The host took the command on itself; its reply, if it set one, answers it.
            SendHostReply();
            StartIdleTimer();
            return true;
        }
        if (HostTextIsAscii(command, received)) {
            useLine = true;  // left as it came
        } else {
            converted = HostTextToBytes(command);
        }
    } else if (IsAscii(received)) {
        useLine = true;
    } else {
        converted = ClientBytesViaHostText(received);  // as the event would have left it
    }
    char* text = useLine ? line : converted.data();
    const std::string_view whole(text, useLine ? received.size() : converted.size());

    // The verb runs up to the first space; bytes are counted throughout.
    const size_t space = whole.find(' ');
    std::string verb(whole.substr(0, space));
    for (char& c : verb) c = AsciiUpper(c);
    char* argument = space == std::string_view::npos ? text + whole.size() : text + space + 1;
    const int32_t argumentLength =
        space == std::string_view::npos ? -1 : static_cast<int32_t>(whole.size() - space - 1);

    if (const Command* entry = FindCommand(verb)) {
        if (const char* refusal = Refusal(*entry)) {
            Reply(refusal);
        } else {
            if (!entry->handler(*this, argument, argumentLength)) return false;
            if (entry->endsSession) return false;
        }
    } else {
        Reply("500 Command unrecognized: \"" + OneReplyLine(ClientBytesViaHostText(verb)) +
              "\"\r\n");
    }
    StartIdleTimer();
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
    SessionHost* server = host();
    if (server == nullptr) return true;
    return server->RaiseStateChange(state, old);
}

bool Session::End() {
    connection_->ShutdownWhenSent();
    SessionHost* server = host();
    if (server == nullptr || raisingDisconnected_) return true;
    raisingDisconnected_ = true;
    const bool alive = server->RaiseDisconnected();
    raisingDisconnected_ = false;
    if (!alive) return false;
    // The server's reference goes; the user itself is held by whoever called.
    server->RemoveFromUsers();
    return true;
}

void Session::DropClient() {
    connection_->Abort();
    try {
        End();
    } catch (const std::bad_alloc&) {
        // Not even Disconnected could be raised: the user still leaves the users.
        if (SessionHost* server = host()) server->RemoveFromUsers();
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

void Session::SendCompleted() {
    if (host() == nullptr) return;
    if (state_ != StateConnecting) return;
    StartIdleTimer();
    SetState(StateLoggedIn);
}

void Session::TimerFired(uint32_t id) {
    SessionHost* server = host();
    if (id == kAuthDelayTimerId) {
        if (server == nullptr || ending_ || !server->Listed()) {
            connection_->StopTimer(id);
            heldAuthReply_.reset();
            return;
        }
        if (!AnswerAuthFailure() || !CheckErrorLimit()) return;
        connection_->ResumeInput();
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
    if (server == nullptr || !server->Listed()) {
        // The session has already ended; a user the host still holds does not
        // time out a second time.
        StopIdleTimer();
        return;
    }
    DiscardHostReply();
    // A handshake that did not finish in time gets no plaintext line.
    if (!connection_->handshaking()) Reply("421 timeout value exceeded... bye...\r\n");
    End();
}

void Session::ConnectionClosed() {
    End();
}

}  // namespace ovt::smtp
