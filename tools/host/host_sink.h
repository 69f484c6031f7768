// The program's policy, answered through the servers' events: who may
// connect, which recipients are taken, who authenticates, what VRFY knows,
// and where each message goes. One HostSink serves every server of one
// thread (the program runs one such set per --threads); each server reaches
// it through its own ServerSink. What the threads share is guarded: the
// count of connected clients for --max-connections and the session numbers
// are process-wide atomics, the storage keeps no state that changes, the log
// writes each line in one call, and the mailbox lock belongs to the open
// file, so it excludes the other threads' sessions as well as other processes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "auth/auth_service.h"
#include "capture/capture_hooks.h"
#include "handoff/handoff_targets.h"
#include "handoff/received_header.h"
#include "logs/event_log.h"
#include "loop_timers.h"
#include "ovtSmtpSrv.h"
#include "storage/commit_worker.h"
#include "storage/mail_storage.h"

namespace ovt::host {

struct SinkSettings {
    std::vector<std::string> acceptDomains;  // empty: every recipient
    int32_t maxConnections = 0;              // 0: no limit
    // Connections from one client address to one listener, counted across
    // the threads (the component counts only its own server's); 0: none.
    int32_t maxPerAddress = 0;
    bool proxyProtocol = false;  // clients come through a balancer (ProxyLocal is read)
    bool vrfy = false;
    std::set<std::string> knownNames;  // what VRFY and EXPN answer for
    bool envelopeLines = true;         // Return-Path and Delivered-To before each message
    bool received = true;              // a Received line after them
    // --exec, --forward, --webhook (null: none), shared by the threads' sinks;
    // and whether a message it accepted is stored too.
    HandoffTargets* handoff = nullptr;
    bool keepCopy = true;
    int32_t mailboxWaitMs = 5000;      // how long a locked mailbox is waited for
    bool enhancedStatusCodes = false;  // the program's own replies carry them too
    bool dsn = false;                  // the DSN parameters are logged with the message
};

// Where in the handling of a message a storage failure is answered.
enum class FailureMoment {
    InCommand,       // inside the Command event of DATA or of the end of the data
    AfterWait,       // after the program waited for the mailbox: the deferred MailReceived
    InMailReceived,  // inside MailReceived, which allows only 250 or 550 after it
};

// A session's message file, kept from one message to the next so that its
// strings keep their room.
class HeldMessage {
  public:
    explicit operator bool() const { return held_; }
    PendingMessage& operator*() { return message_; }
    PendingMessage* operator->() { return &message_; }
    // The message, held from now on.
    PendingMessage& Renew() {
        held_ = true;
        return message_;
    }
    void reset() { held_ = false; }

  private:
    PendingMessage message_;
    bool held_ = false;
};

// Texts kept from one transaction to the next with their room: clear()
// forgets the values, not the strings.
class ReusedTexts {
  public:
    void push_back(std::string_view text) {
        if (used_ == texts_.size()) texts_.emplace_back();
        texts_[used_++].assign(text);
    }
    void clear() { used_ = 0; }
    bool empty() const { return used_ == 0; }
    size_t size() const { return used_; }
    const std::string* begin() const { return texts_.data(); }
    const std::string* end() const { return texts_.data() + used_; }

  private:
    std::vector<std::string> texts_;
    size_t used_ = 0;
};

class HostSink {
  public:
    HostSink(SinkSettings settings, AuthService& auth, MailStorage& storage, EventLog& log,
             LoopTimers& timers);
    ~HostSink();
    HostSink(const HostSink&) = delete;
    HostSink& operator=(const HostSink&) = delete;

    // Called by the program's loop after each round of the component's
    // notifications: finishes what the events of that round left open.
    void AfterDispatch();
    // After the servers' Stop, which lets go of the users without events:
    // removes what sessions still in their data phase had written.
    void DiscardPending();
    // A draining stop: the sessions without a transaction in progress are
    // told 421 and closed at the end of this round, the others once their
    // transaction is over (a command after it but QUIT gets the 421).
    void BeginDrain();
    // The drain's time is up: every session left is told 421 and closed; a
    // message still arriving or waiting for the mailbox is not stored.
    // Gives how many sessions were cut off so.
    size_t EndDrain();
    size_t sessionCount() const { return sessions_.size(); }
    uint64_t acceptedCount() const { return accepted_; }
    // After the servers' Stop: pumps the loop until the password checks
    // handed to other threads are done with their users.
    void WaitForChecks();
    // The capture mode's counters, failure rules and index (null: none).
    void SetCaptureHooks(capture::CaptureHooks* hooks) { capture_ = hooks; }

    // `listener`: the index of the --listen address the server serves.
    void OnConnecting(IovtSmtpServer* server, size_t listener, ISmtpUser* user,
                      SmtpActions& action);
    void OnConnected(ISmtpUser* user);
    void OnDisconnected(ISmtpUser* user);
    void OnCommand(ISmtpUser* user, BSTR& command);
    void OnStateChange(ISmtpUser* user, SmtpUserStates newState, SmtpUserStates oldState);
    void OnVerifyAddress(IovtSmtpServer* server, ISmtpUser* user, BSTR address, VARIANT& response);
    void OnMailFrom(ISmtpUser* user, BSTR& address, SmtpActions& action);
    void OnMailTo(ISmtpUser* user, BSTR& address, SmtpActions& action);
    void OnMailStart(ISmtpUser* user);
    void OnMailReceived(ISmtpUser* user, SmtpActions& action);
    void OnMailReset(ISmtpUser* user);
    void OnAuthenticate(ISmtpUser* user, BSTR username, BSTR password, SmtpAuthentications method,
                        SmtpActions& action);

  private:
    enum class Stage {
        None,        // no message
        Receiving,   // the file is named, the data is arriving
        Awaiting,    // the end of the data passed on: MailReceived follows if the file is whole
        Waiting,     // MailReceived deferred while the mailbox is locked
        Committing,  // MailReceived deferred while the commit worker stores the message
        HandingOn,   // MailReceived deferred while the message is handed on
    };
    struct Session {
        ISmtpUser* user = nullptr;
        LogSubject subject;
        std::string address;  // the client's, as the component gives it
        IovtSmtpServer* server = nullptr;
        bool hasSender = false;
        std::string sender;           // the bare address of the accepted MAIL FROM
        ReusedTexts recipients;       // the bare addresses of accepted RCPTs
        bool manyRecipients = false;  // one envelope had kManyRecipients
        bool healthCheck = false;     // a balancer's PROXY LOCAL connection: not logged
        // At the end of the data, for the log: the message's size and the
        // component's own refusal of it (ISmtpMessage3::DataError).
        int64_t dataSize = 0;
        int32_t dataError = 0;
        // With --dsn, what MAIL and RCPT declared, for the log (a JSON array
        // of the recipients that declared anything).
        std::string ret, envId, dsnRecipients;
        HeldMessage message;
        std::string head;                         // the envelope lines, room kept
        ReceivedFacts received;                   // for the Received line, room kept
        std::string authUser;                     // who authenticated
        std::string helo;                         // the client's last HELO, EHLO or LHLO name
        bool extended = false;                    // ... and whether it was EHLO or LHLO
        size_t headEnvelope = 0;                  // the envelope lines' part of `head`
        std::unique_ptr<ForwardSession> forward;  // --forward: the downstream session
        uint32_t messages = 0;                    // messages begun in the session
        LoopTimers::Clock::time_point mailFrom;   // when the accepted MAIL FROM came
        Stage stage = Stage::None;
        bool counted = false;                  // holds a place in the process-wide count of clients
        std::optional<size_t> addressCounted;  // the listener whose count of its address it holds
        bool closing = false;                  // lines are dropped; closed after this round
        std::string closeReply;                // sent before the close
        uint64_t droppedLines = 0;             // lines dropped after that
        // The end of the data found the mailbox locked: MailReceived waits for it.
        bool mailboxBusy = false;
        // While Waiting or Committing: the user whose MailReceived is
        // deferred; while Waiting, the retries.
        ComPtr<ISmtpUser3> held;
        uint64_t serial = 0;  // the sink's number of the session, for the commit worker
        LoopTimers::Id timer = 0;
        LoopTimers::Clock::time_point deadline;
    };

    Session* Find(ISmtpUser* user);
    Session& Get(ISmtpUser* user);
    // Forgets a session (and the remembered one, when it was that).
    void Forget(ISmtpUser* user);
    bool Logging() const { return log_.enabled(); }
    // The end of the data came and MailReceived did not follow: the
    // component found the file incomplete and answered itself.
    void ResolveAwaiting(Session& s);
    void BeginMessage(Session& s, ISmtpUser* user);
    void EndOfData(Session& s, ISmtpUser* user, BSTR& command);
    // The message's size and the component's refusal, for the log.
    void NoteDataSize(Session& s, ISmtpUser* user);
    // The last chunk of BDAT ended the data without an end-of-data line:
    // the file is finished in MailReceived. False when it failed (answered).
    bool FinishLastChunk(Session& s, ISmtpUser* user, SmtpActions& action);
    // With --dsn: the DSN parameters of the message, for the log.
    void NoteDsn(Session& s, ISmtpUser* user);
    // "X.Y.Z " for the program's own replies when --enhanced-status-codes is given.
    std::string Code(const char* enhanced) const {
        return settings_.enhancedStatusCodes ? std::string(enhanced) + " " : std::string();
    }
    void WaitForMailbox(Session& s, ISmtpUser* user);
    void RetryMailbox(ISmtpUser* user);
    // Stores a message whose file is whole; false after answering the failure.
    bool CommitMessage(Session& s, ISmtpUser* user, FailureMoment moment, SmtpActions* action);
    // Inside MailReceived: the verdict deferred and the message handed to the
    // commit worker; false when it cannot be (then nothing is changed).
    bool CommitLater(Session& s, ISmtpUser* user);
    // On the loop: a group the worker committed; each deferred verdict completed.
    void Committed(std::vector<CommitEntry>& entries);
    // A message stored: counted, handed to the capture, logged, the envelope cleared.
    void Stored(Session& s, const std::string& where, off_t size, const std::string& name);
    void AnswerStorageFailure(Session& s, ISmtpUser* user, FailureMoment moment, BSTR* command,
                              SmtpActions* action, const std::string& why);
    void DropMessage(Session& s);
    // What the storage mended (a mailbox's cut tail set apart), as notes.
    void LogStorageNotes();
    void ClearEnvelope(Session& s);
    void CloseAfterRound(Session& s, std::string reply);
    // Gives back the places the session holds in the shared counts.
    void ReleaseCounts(Session& s);
    // A MAIL was accepted, or a message is arriving or being stored.
    bool InTransaction(const Session& s) const;
    std::string ShuttingDownReply(const Session& s) const;
    void Log(const Session* s, std::string_view event, std::string_view details,
             std::initializer_list<LogField> fields = {});
    // The lines the program writes before a message: Return-Path and
    // Delivered-To, then the Received line.
    void HeadLines(Session& s, ISmtpUser* user) const;
    void AppendReceived(Session& s, ISmtpUser* user) const;
    static void NoteHello(Session& s, BSTR command);

    // The hand-off. Each defers the event's verdict and completes it from
    // the loop once the target has answered; true when it did.
    bool ForwardMail(Session& s, ISmtpUser* user, const std::string& sender);
    bool ForwardRcpt(Session& s, ISmtpUser* user, const std::string& recipient);
    void HandOn(Session& s, ISmtpUser* user, SmtpActions& action);
    // What the message handed on is made of.
    HandoffMessage MessageToHandOn(Session& s, ISmtpUser* user) const;
    // After the target's verdict on the whole message: stored (or only
    // counted), or dropped; gives the verdict the client gets.
    HandoffVerdict HandedOn(Session& s, ISmtpUser* user, HandoffVerdict verdict);
    // A target's answer, as work for this loop: `onLoop` (given the
    // session, when it is still there) may change the verdict, with which
    // the deferred event is then completed.
    using OnAnswer = std::function<HandoffVerdict(Session&, HandoffVerdict)>;
    HandoffDone Answer(ISmtpUser* user, ComPtr<ISmtpUser3> user3, OnAnswer onLoop);

    SinkSettings settings_;
    AuthService& auth_;
    AuthService::Checks checks_;  // the checks this thread handed to the pool
    MailStorage& storage_;
    EventLog& log_;
    LoopTimers& timers_;
    std::map<ISmtpUser*, Session> sessions_;
    // The session of the last event: the events of one read come from one
    // client, so most need no look-up in the map.
    ISmtpUser* lastUser_ = nullptr;
    Session* lastSession_ = nullptr;
    std::string text_;   // a received text in UTF-8, room kept
    std::string where_;  // where the last message went, room kept
    // Sessions that AfterDispatch is to look at: ended their data, or to be closed.
    std::set<ISmtpUser*> attention_;
    uint64_t accepted_ = 0;
    uint64_t sessionSerial_ = 0;
    // --dir and --maildir with flushes: the final step runs on a thread of
    // its own, messages that end together sharing one directory flush.
    std::unique_ptr<CommitWorker> committer_;

    capture::CaptureHooks* capture_ = nullptr;
    // The loop this sink serves, for the answers that come from other
    // threads; and whether the sink is still there when they run.
    MessageLoopRef loop_ = MessageLoopRef::Current();
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // A --fail rule's reply for this step, set as the reply with Deny; false when none fires.
    bool InjectFailure(Session& s, ISmtpUser* user, capture::FailStage stage,
                       std::string_view subject, SmtpActions& action,
                       std::span<const std::string> more = {});
    bool trimMemory_ = false;  // a session with a long envelope ended
    bool draining_ = false;
};

// The events of one server, handed to the shared HostSink.
class ServerSink final : public ServerEventSink {
  public:
    ServerSink(IovtSmtpServer* server, size_t listener, HostSink& host)
        : server_(server), listener_(listener), host_(host) {}
    ~ServerSink() { Detach(); }

    void OnConnecting(ISmtpUser* user, SmtpActions& action) override {
        host_.OnConnecting(server_, listener_, user, action);
    }
    void OnConnected(ISmtpUser* user, SmtpActions&) override { host_.OnConnected(user); }
    void OnDisconnected(ISmtpUser* user) override { host_.OnDisconnected(user); }
    void OnCommand(ISmtpUser* user, BSTR& command) override { host_.OnCommand(user, command); }
    void OnStateChange(ISmtpUser* user, SmtpUserStates n, SmtpUserStates o) override {
        host_.OnStateChange(user, n, o);
    }
    void OnVerifyAddress(ISmtpUser* user, BSTR address, VARIANT& response) override {
        host_.OnVerifyAddress(server_, user, address, response);
    }
    void OnMailFrom(ISmtpUser* user, BSTR& address, SmtpActions& action) override {
        host_.OnMailFrom(user, address, action);
    }
    void OnMailTo(ISmtpUser* user, BSTR& address, SmtpActions& action) override {
        host_.OnMailTo(user, address, action);
    }
    void OnMailStart(ISmtpUser* user) override { host_.OnMailStart(user); }
    void OnMailReceived(ISmtpUser* user, SmtpActions& action) override {
        host_.OnMailReceived(user, action);
    }
    void OnMailReset(ISmtpUser* user) override { host_.OnMailReset(user); }
    void OnAuthenticate(ISmtpUser* user, BSTR username, BSTR password, SmtpAuthentications method,
                        SmtpActions& action) override {
        host_.OnAuthenticate(user, username, password, method, action);
    }

  private:
    IovtSmtpServer* server_;
    size_t listener_;
    HostSink& host_;
};

}  // namespace ovt::host
