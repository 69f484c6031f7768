// Event handlers of ovt-smtpd.
#include "host_sink.h"

#include <malloc.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "handoff/received_header.h"
#include "options/address_rules.h"

namespace ovt::host {

namespace {
// Shared by the sinks of every thread: clients connected, sessions numbered,
// and the connections of each client address to each listener.
std::atomic<int32_t> g_connected{0};
// Numbers sessions across the sinks, so the ids in the log stay distinct even when several threads
// each have a sink.
std::atomic<uint64_t> g_sessionCounter{0};
// Guards g_perAddress. The two counters above are atomic and do not need it.
std::mutex g_perAddressMutex;
// Keyed by listener index and client address. ReleaseCounts removes an entry when its count
// reaches zero, so the map holds addresses with open connections and does not grow with each
// address once seen.
std::map<std::pair<size_t, std::string>, int32_t> g_perAddress;

// A session that had this many recipients in one envelope gives the
// memory back to the system when it ends.
constexpr size_t kManyRecipients = 1000;

// How often a locked mailbox is tried again.
constexpr int32_t kMailboxRetryMs = 25;

// The answer to every storage failure: the client keeps the message and
// sends it again later.
constexpr const char* kStorageFailureReply =
    "451 4.3.0 Mailbox temporarily unavailable, try again later\r\n";
// The same answer without its CR LF, for ISmtpUser3::Complete and for a hand-off verdict. The two
// texts have to be changed together.
constexpr const char* kStorageFailureReplyLine =
    "451 4.3.0 Mailbox temporarily unavailable, try again later";

// There is no default case, so a compiler can warn about a new enumerator; a value outside the
// enumeration ends up as "Unknown".
const char* StateName(SmtpUserStates state) {
    switch (state) {
        case StateNotConnected:
            return "NotConnected";
        case StateConnecting:
            return "Connecting";
        case StateLoggedIn:
            return "LoggedIn";
        case StateSendingMessage:
            return "SendingMessage";
        case StateSendingAuth:
            return "SendingAuth";
    }
    return "Unknown";
}

const char* ActionName(SmtpActions action) {
    return action != Deny ? "allow" : "deny";
}

// Whether the command's verb (up to the first space), compared without
// regard to ASCII case, is `verb` (upper case).
bool VerbIs(BSTR line, std::string_view verb) {
    // SysStringLen gives 0 for a null BSTR, so a null line matches no verb. A space alone ends the
    // verb, and the lengths must agree: "DATAX" is not DATA.
    const UINT length = SysStringLen(line);
    UINT end = 0;
    while (end < length && line[end] != u' ') ++end;
    if (end != verb.size()) return false;
    for (UINT i = 0; i < end; ++i) {
        char16_t c = line[i];
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
        if (c != static_cast<char16_t>(verb[i])) return false;
    }
    return true;
}

// True for a line that is a single dot, the end of the data in SMTP. It means that only while the
// component is receiving a message, so the caller checks the state first.
bool IsEndOfData(BSTR line) {
    return SysStringLen(line) == 1 && line[0] == u'.';
}

// Host text as UTF-8, written over `out` (its room is reused); a lone
// surrogate becomes U+FFFD.
void ToUtf8Into(BSTR text, std::string& out) {
    // clear() leaves the string's capacity in place, which is what makes reuse from line to line
    // cheap.
    out.clear();
    const UINT length = SysStringLen(text);
    for (UINT i = 0; i < length; ++i) {
        uint32_t c = text[i];
        if (c >= 0xd800 && c <= 0xdbff && i + 1 < length && text[i + 1] >= 0xdc00 &&
            text[i + 1] <= 0xdfff) {
            // Joins a surrogate pair and steps over its second half. D83D DE00 gives 0x10000 +
            // (0x3D << 10) + 0x200 = 0x1F600, which the last branch below writes as F0 9F 98 80.
            c = 0x10000 + ((c - 0xd800) << 10) + (text[++i] - 0xdc00);
        } else if (c >= 0xd800 && c <= 0xdfff) {
            c = 0xfffd;
        }
        // The ranges follow the UTF-8 lengths of one to four bytes. U+00E9 takes the second branch
        // and becomes C3 A9; U+20AC takes the third and becomes E2 82 AC.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xe0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
}

// The text goes out as given, so the caller supplies the CR LF, unlike with SetReply.
void SendText(ISmtpUser* user, std::string_view text) {
    const Bstr bstr = Bstr::FromUtf8(text);
    user->Send(bstr.get());
}

// The reply the component sends for the command being handled, in place of
// its own (a trailing CR LF is dropped: the component ends the reply).
void SetReply(ISmtpUser* user, std::string_view text) {
    // Callers may pass a reply with or without its line end, so both kStorageFailureReply and
    // replies built without CR LF work here.
    if (text.ends_with("\r\n")) text.remove_suffix(2);
    ComPtr<ISmtpUser2> user2;
    // Without ISmtpUser2 no reply can be set, and the component's own answer stands.
    if (FAILED(user->QueryInterface(IID_ISmtpUser2, user2.put_void()))) return;
    const Bstr bstr = Bstr::FromUtf8(text);
    user2->put_Reply(bstr.get());
}

// An address as it may stand in a stored header line: no control bytes.
void AppendHeaderSafe(std::string& out, std::string_view text) {
    for (char c : text) {
        // Dropping CR and LF keeps an address from starting a header line of its own. The cast to
        // unsigned matters: where char is signed, bytes from 0x80 up would compare as negative and
        // UTF-8 addresses would lose them.
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
    }
}

// The name a HELO, EHLO or LHLO line gives, trimmed; empty for other lines.
std::string HelloName(BSTR line, bool* extended) {
    // The three verbs have four letters each, which is why the search for the name can start at
    // position 4.
    for (const char* verb : {"HELO", "EHLO", "LHLO"}) {
        if (!VerbIs(line, verb)) continue;
        std::string text = ToUtf8(line);
        const size_t start = text.find_first_not_of(" \t", 4);
        if (start == std::string::npos) return {};
        const size_t end = text.find_last_not_of(" \t");
        *extended = verb[0] != 'H';
        // In "EHLO  a.example " start is 6 and end is 14, which gives the 9 characters of
        // "a.example". The name is cut at 255 bytes. extended is set only on this path, so a line
        // without a name leaves it alone.
        return text.substr(start, std::min<size_t>(end + 1 - start, 255));
    }
    return {};
}

}  // namespace

// The client's name for itself, for the Received line: its last HELO, EHLO or
// LHLO (the component takes the first and, after STARTTLS, the first again).
void HostSink::NoteHello(Session& s, BSTR command) {
    bool extended = false;
    std::string name = HelloName(command, &extended);
    // A greeting without a name, like any other command, keeps what an earlier greeting gave.
    if (name.empty()) return;
    s.helo = std::move(name);
    s.extended = extended;
}

// auth, storage, log and timers are kept by reference and have to outlive the sink.
HostSink::HostSink(SinkSettings settings, AuthService& auth, MailStorage& storage, EventLog& log,
                   LoopTimers& timers)
    : settings_(std::move(settings)), auth_(auth), storage_(storage), log_(log), timers_(timers) {
    // With a worker, CommitLater passes finished messages to it and Committed receives the
    // results. Without one, OnMailReceived stores each message directly through CommitMessage.
    if (storage_.CommitsInGroups()) {
        committer_ = std::make_unique<CommitWorker>(
            storage_, [this](std::vector<CommitEntry>& entries) { Committed(entries); });
        // A worker that could not start is dropped, which makes OnMailReceived fall back to
        // storing directly.
        if (!committer_->running()) committer_.reset();
    }
}

// The flag goes first: closures made by Answer may still be queued on the loop, and they check it
// before they touch the sink. The sessions go before the worker, so results it still delivers find
// no session to answer.
HostSink::~HostSink() {
    *alive_ = false;
    DiscardPending();
    // Stores what it still holds and ends its thread; its answers are dropped.
    committer_.reset();
}

// Looks a session up without creating one. The last hit is remembered because a client's events
// tend to follow each other; the cached pointer holds until the entry is erased, so code that
// erases from sessions_ must clear it.
HostSink::Session* HostSink::Find(ISmtpUser* user) {
    if (user == lastUser_ && lastSession_ != nullptr) return lastSession_;
    const auto it = sessions_.find(user);
    if (it == sessions_.end()) return nullptr;
    lastUser_ = user;
    lastSession_ = &it->second;
    return lastSession_;
}

// Clears the cache before erasing, or the next Find for this user would return a dangling pointer.
// References to the session are invalid after this call, which is why callers make it their last
// step.
void HostSink::Forget(ISmtpUser* user) {
    if (user == lastUser_) lastUser_ = nullptr, lastSession_ = nullptr;
    sessions_.erase(user);
    attention_.erase(user);
}

// Finds the session or creates it. Handlers that may see a client for the first time use this;
// code that runs later, from timers or answers, uses Find so that a departed client is not brought
// back.
HostSink::Session& HostSink::Get(ISmtpUser* user) {
    if (user == lastUser_ && lastSession_ != nullptr) return *lastSession_;
    Session& s = sessions_[user];
    lastUser_ = user;
    lastSession_ = &s;
    // An empty session id marks an entry that operator[] has just created; the facts of the
    // connection are read once, here.
    if (s.subject.session.empty()) {
        s.user = user;
        // serial is unique within this sink. Committed compares it to recognise a session even if
        // a later client is given the same ISmtpUser address.
        s.serial = ++sessionSerial_;
        // fetch_add returns the value before the addition, so the first session is "s1".
        s.subject.session = "s" + std::to_string(g_sessionCounter.fetch_add(1) + 1);
        Bstr hostname;
        if (user != nullptr && SUCCEEDED(user->get_Hostname(hostname.put()))) {
            s.address = hostname.utf8();
            s.subject.client = Printable(s.address, 64);
        }
        ComPtr<ISmtpUser2> user2;
        LONG port = 0;
        if (user != nullptr && SUCCEEDED(user->QueryInterface(IID_ISmtpUser2, user2.put_void())) &&
            SUCCEEDED(user2->get_RemotePort(&port)) && port > 0) {
            // An empty port text means that the port is not known; OnConnecting and
            // MessageToHandOn test for that before converting it back to a number.
            s.subject.port = std::to_string(port);
        }
    }
    return s;
}

// s may be null for an event that belongs to no session.
void HostSink::Log(const Session* s, std::string_view event, std::string_view details,
                   std::initializer_list<LogField> fields) {
    // A balancer's health check is logged only for a message it stored.
    if (s != nullptr && s->healthCheck && event != "MailReceived") return;
    log_.Event(s != nullptr ? &s->subject : nullptr, event, details, fields);
}

void HostSink::LogStorageNotes() {
    for (const std::string& note : storage_.TakeNotes()) log_.Note(note);
}

// Does the work that must not happen inside a client's event: it settles messages the component
// refused and disconnects sessions marked for closing. Disconnect leads to OnDisconnected and
// Forget, so a handler still holding a Session reference could not do this itself.
void HostSink::AfterDispatch() {
    // Set by OnDisconnected after a session with many recipients. malloc_trim walks the heap, so
    // it runs once per round however many such sessions ended in it.
    if (trimMemory_) {
        trimMemory_ = false;
        malloc_trim(0);
    }
    if (attention_.empty() && !draining_) return;
    // Collected first and closed in a loop of their own, because Disconnect erases from sessions_,
    // which must not happen while it is being walked.
    std::vector<ComPtr<ISmtpUser>> toClose;
    // exchange empties attention_ before the walk, so Forget or CloseAfterRound can change the
    // member without disturbing this loop.
    for (ISmtpUser* user : std::exchange(attention_, {})) {
        Session* s = Find(user);
        if (s == nullptr) continue;
        ResolveAwaiting(*s);
        // A session with a deferred verdict in held is not closed in this step.
        if (s->closing && !s->held) toClose.emplace_back(user);
    }
    if (draining_) {
        // A session whose transaction is over goes now, after the reply
        // that ended it.
        for (auto& [user, s] : sessions_) {
            // Sessions already marked are skipped, so one collected by the loop above is not
            // entered twice.
            if (s.closing || InTransaction(s)) continue;
            s.closing = true;
            s.closeReply = ShuttingDownReply(s);
            toClose.emplace_back(user);
        }
    }
    for (const ComPtr<ISmtpUser>& user : toClose) {
        // Looked up again because an earlier Disconnect in this loop may already have led to the
        // session's removal.
        Session* s = Find(user.get());
        if (s == nullptr) continue;
        // Moved out before Disconnect, which destroys the session that owns it. An empty text
        // means that the client has already had its reply.
        const std::string reply = std::move(s->closeReply);
        if (!reply.empty()) SendText(user.get(), reply);
        user->Disconnect();  // raises Disconnected, which forgets the session
    }
}

// A transaction lasts from an accepted sender until the message is settled. The component's state
// is asked as well, for data that is arriving without either mark in the session.
bool HostSink::InTransaction(const Session& s) const {
    if (s.hasSender || s.stage != Stage::None) return true;
    SmtpUserStates state = StateLoggedIn;
    if (s.user != nullptr) s.user->get_State(&state);
    return state == StateSendingMessage;
}

// Ends in CR LF because AfterDispatch sends it as it is; SetReply removes the line end when
// OnCommand uses it as a reply.
std::string HostSink::ShuttingDownReply(const Session& s) const {
    Bstr hostname;
    if (s.server != nullptr) s.server->get_MyHostname(hostname.put());
    return "421 " + Code("4.3.2") + hostname.utf8() + " Service shutting down, try again later\r\n";
}

// Idle sessions are closed at once by the call to AfterDispatch. The others finish their
// transaction and are closed by a later round, or by OnCommand when they send a further command.
void HostSink::BeginDrain() {
    draining_ = true;
    AfterDispatch();
}

// Ends the drain by closing the sessions that are left and returns how many of them it had to cut.
// Those already closing are not counted.
size_t HostSink::EndDrain() {
    size_t cut = 0;
    // CloseAfterRound only marks a session, so sessions_ is not changed during this walk;
    // AfterDispatch does the disconnecting below.
    for (auto& [user, s] : sessions_) {
        if (s.held) {
            // Waiting for the mailbox: given up, its client sends it again.
            if (s.timer != 0) timers_.Cancel(s.timer);
            s.timer = 0;
            DropMessage(s);
            ClearEnvelope(s);
            s.held.Reset();
        }
        if (s.closing) continue;
        CloseAfterRound(s, ShuttingDownReply(s));
        ++cut;
    }
    AfterDispatch();
    return cut;
}

// Authentication checks hold checks_ and a callback into this sink, so this has to return before
// the sink is destroyed. It pumps messages while it waits, so that the loop's work goes on.
void HostSink::WaitForChecks() {
    while (checks_.running.load() > 0) PumpMessages(10);
    // The checks' last references may have been handed back to this loop.
    while (PumpMessages(0) > 0) {
    }
}

// Drops all sessions without a word to their clients. The connection counts are shared with other
// sinks, so they are given back here, and unfinished messages are removed from the storage rather
// than left behind.
void HostSink::DiscardPending() {
    for (auto& [user, s] : sessions_) {
        ReleaseCounts(s);
        if (s.timer != 0) timers_.Cancel(s.timer);
        if (s.message) storage_.Discard(*s.message);
        s.message.reset();
        s.held.Reset();
    }
    lastUser_ = nullptr;
    lastSession_ = nullptr;
    sessions_.clear();
    attention_.clear();
}

// Applies a configured failure at one stage of the session. On true the action, the reply, the
// count and the log line are done, and the caller only has to clear its own state; an action that
// is already Deny is left alone. more carries the recipients at the data stage.
bool HostSink::InjectFailure(Session& s, ISmtpUser* user, capture::FailStage stage,
                             std::string_view subject, SmtpActions& action,
                             std::span<const std::string> more) {
    if (capture_ == nullptr || action == Deny) return false;
    const std::string reply = capture_->InjectedFailure(stage, subject, more);
    if (reply.empty()) return false;
    action = Deny;
    SetReply(user, reply);
    capture_->Refused(stage, "injected");
    Log(&s, "Injected", Printable(reply));
    return true;
}

// Awaiting means that the data has ended and MailReceived is expected next. If the stage is still
// Awaiting at the next command, the next MailStart, the end of the round or the disconnect, the
// component refused the message itself, and the file and envelope are removed here.
void HostSink::ResolveAwaiting(Session& s) {
    if (s.stage != Stage::Awaiting) return;
    if (capture_ != nullptr) capture_->Refused(capture::FailStage::Data, "incomplete");
    if (Logging()) {
        // What the client was told, as the component said it would at the end of the data.
        const char* why = s.dataError == 552   ? "larger than --max-size"
                          : s.dataError == 554 ? "a line too long or a NUL byte in the data"
                                               : "not every byte reached its file";
        // A dataError of 0 means that the component named no reason, and the line then reports
        // 451.
        const int64_t code = s.dataError != 0 ? s.dataError : 451;
        Log(&s, "MailReceived", "refused by the server: " + std::to_string(code) + " (" + why + ")",
            {NumberField("reply", code)});
    }
    DropMessage(s);
    ClearEnvelope(s);
}

// Removes the unfinished file and returns to Stage::None; without a message just the stage
// changes. The envelope is left to ClearEnvelope, since some callers still need it.
void HostSink::DropMessage(Session& s) {
    if (s.message) storage_.Discard(*s.message);
    s.message.reset();
    s.stage = Stage::None;
}

// Forgets sender and recipients. The greeting name and the authenticated user stay, because they
// belong to the session and not to one message.
void HostSink::ClearEnvelope(Session& s) {
    s.hasSender = false;
    s.sender.clear();
    s.recipients.clear();
}

// May be called more than once: counted and addressCounted record what this session took, and both
// are cleared as it is given back. A second subtraction would let in more clients than the limit.
void HostSink::ReleaseCounts(Session& s) {
    if (s.counted) g_connected.fetch_sub(1);
    s.counted = false;
    if (!s.addressCounted) return;
    const std::lock_guard<std::mutex> hold(g_perAddressMutex);
    // The key is rebuilt from the listener and s.address, so the address must not change between
    // admission and this point.
    const auto it = g_perAddress.find({*s.addressCounted, s.address});
    if (it != g_perAddress.end() && --it->second <= 0) g_perAddress.erase(it);
    s.addressCounted.reset();
}

// Marks the session and leaves the closing to AfterDispatch, so the Session reference of the
// running handler stays good. Pass an empty reply when the answer has already been given by
// SetReply.
void HostSink::CloseAfterRound(Session& s, std::string reply) {
    s.closing = true;
    attention_.insert(s.user);
    s.closeReply = std::move(reply);
}

// Builds the lines that stand before the client's data in the stored file and counts the message.
// BeginMessage calls it once per message, so the count also serves as the second part of the
// message id.
void HostSink::HeadLines(Session& s, ISmtpUser* user) const {
    std::string& head = s.head;
    head.clear();
    ++s.messages;
    // A mailbox has its From line instead of the envelope lines.
    if (settings_.envelopeLines && !storage_.AddFromLine()) {
        head += "Return-Path: <";
        AppendHeaderSafe(head, s.sender);
        head += ">\r\n";
        for (const std::string& recipient : s.recipients) {
            head += "Delivered-To: ";
            AppendHeaderSafe(head, recipient);
            head += "\r\n";
        }
    }
    s.headEnvelope = head.size();
    if (settings_.received) AppendReceived(s, user);
}

// Gathers the facts of the Received line from the session and the component. Interfaces the
// component does not offer leave their facts empty or false, and the line is written all the same.
void HostSink::AppendReceived(Session& s, ISmtpUser* user) const {
    // The session's facts are kept with their room from one message to the next.
    ReceivedFacts& facts = s.received;
    facts.helo = s.helo;
    facts.extended = s.extended;
    Bstr address;
    if (user != nullptr) user->get_Hostname(address.put());
    ToUtf8Into(address.get(), facts.clientAddress);
    Bstr byHost;
    if (s.server != nullptr) s.server->get_MyHostname(byHost.put());
    ToUtf8Into(byHost.get(), facts.byHost);
    // facts lives on from message to message and the TLS names are filled in only for a secure
    // session, so old values have to be cleared first.
    facts.tlsProtocol.clear();
    facts.tlsCipher.clear();
    ComPtr<ISmtpUser2> user2;
    VARIANT_BOOL secure = VARIANT_FALSE;
    if (user != nullptr && SUCCEEDED(user->QueryInterface(IID_ISmtpUser2, user2.put_void())) &&
        SUCCEEDED(user2->get_Secure(&secure)) && secure != VARIANT_FALSE) {
        Bstr protocol, cipher;
        user2->get_TlsProtocol(protocol.put());
        user2->get_TlsCipher(cipher.put());
        ToUtf8Into(protocol.get(), facts.tlsProtocol);
        ToUtf8Into(cipher.get(), facts.tlsCipher);
    }
    facts.authenticated = !s.authUser.empty();
    ComPtr<ISmtpMessage> message;
    ComPtr<ISmtpMessage2> message2;
    VARIANT_BOOL utf8 = VARIANT_FALSE;
    if (user != nullptr && SUCCEEDED(user->get_Message(message.put())) && message &&
        SUCCEEDED(message->QueryInterface(IID_ISmtpMessage2, message2.put_void()))) {
        message2->get_SmtpUtf8(&utf8);
    }
    facts.smtpUtf8 = utf8 != VARIANT_FALSE;
    facts.id.assign(s.subject.session);
    char number[24];
    facts.id += '.';
    // The array is passed as a pointer, and append reads it after snprintf has filled it,
    // whichever argument is evaluated first. In session s7 the second message gets the id "s7.2".
    facts.id.append(number, static_cast<size_t>(std::snprintf(number, sizeof number, "%u",
                                                              static_cast<unsigned>(s.messages))));
    // Resizing and assigning, instead of clearing and appending, lets strings that stay in the
    // list keep their room.
    facts.recipients.resize(s.recipients.size());
    size_t i = 0;
    for (const std::string& recipient : s.recipients) facts.recipients[i++].assign(recipient);
    facts.when = std::time(nullptr);
    AppendReceivedHeader(facts, s.head);
}

// Decides on admission: first the total limit, then the limit per address, then an injected
// failure. A refused client gives back its places and its session before this returns, since no
// later event would do it.
void HostSink::OnConnecting(IovtSmtpServer* server, size_t listener, ISmtpUser* user,
                            SmtpActions& action) {
    // A place in the count is taken at once, so that two threads admitting
    // at the same moment cannot both take the last one.
    const int32_t connected = g_connected.fetch_add(1);
    Session& s = Get(user);
    s.server = server;
    s.counted = true;
    // connected is the number before this client. With a limit of 2 the values 0 and 1 are
    // admitted and 2 is refused.
    bool tooMany = settings_.maxConnections > 0 && connected >= settings_.maxConnections;
    // Skipped for a client that is already refused, so it takes no place under its address.
    if (!tooMany && settings_.maxPerAddress > 0) {
        const std::lock_guard<std::mutex> hold(g_perAddressMutex);
        // operator[] starts a new address at 0. The reference is used under the lock alone, since
        // other threads may erase entries of the map.
        int32_t& fromAddress = g_perAddress[{listener, s.address}];
        tooMany = fromAddress >= settings_.maxPerAddress;
        if (!tooMany) {
            ++fromAddress;
            // Remembers the listener as proof that a place was taken; ReleaseCounts needs it for
            // the key.
            s.addressCounted = listener;
        }
    }
    if (tooMany) {
        action = Deny;
        Bstr hostname;
        server->get_MyHostname(hostname.put());
        SetReply(user, "421 " + Code("4.7.0") + hostname.utf8() +
                           " Too many connections, try again later");
    }
    if (action != Deny) {
        InjectFailure(s, user, capture::FailStage::Connect, s.subject.client, action);
    }
    // Covers a limit, an injected failure and a Deny that was already set on entry.
    if (action == Deny) ReleaseCounts(s);
    if (settings_.proxyProtocol) {
        // A balancer's health check is no session worth a line.
        ComPtr<ISmtpUser3> user3;
        VARIANT_BOOL local = VARIANT_FALSE;
        if (SUCCEEDED(user->QueryInterface(IID_ISmtpUser3, user3.put_void()))) {
            user3->get_ProxyLocal(&local);
        }
        // Has to be set before the first Log call below, because Log uses it to suppress the
        // session's lines.
        s.healthCheck = local != VARIANT_FALSE;
    }
    if (Logging()) {
        const std::string details =
            std::string(ActionName(action)) + " (" + std::to_string(connected) + " connected)";
        if (s.subject.port.empty()) {
            Log(&s, "Connecting", details);
        } else {
            Log(&s, "Connecting", details, {NumberField("port", std::stoll(s.subject.port))});
        }
    }
    // A refused client is closed without Disconnected.
    if (action == Deny) Forget(user);
}

// Counts a session for the capture once it is admitted; OnDisconnected makes the matching
// SessionEnded call.
void HostSink::OnConnected(ISmtpUser* user) {
    Session& s = Get(user);
    if (capture_ != nullptr) capture_->SessionStarted();
    if (Logging()) Log(&s, "Connected", "");
}

// Uses Find, since Get would create a session for a client that is just leaving. The details are
// chosen from the stage first, because ResolveAwaiting and DropMessage reset it.
void HostSink::OnDisconnected(ISmtpUser* user) {
    Session* found = Find(user);
    if (found == nullptr) {
        log_.Event(nullptr, "Disconnected", "");
        return;
    }
    Session& s = *found;
    std::string details;
    if (s.stage == Stage::Receiving) details = "incomplete message discarded";
    if (s.stage == Stage::Waiting)
        details = "gone while the mailbox was locked: message not stored";
    if (s.stage == Stage::Committing) {
        // The worker stores it all the same; the client was not told.
        details = "gone while its message was being stored";
    }
    if (s.stage == Stage::HandingOn) {
        // The hand-off goes on; its answer finds nobody to tell.
        details = "gone while its message was being handed on";
    }
    // Takes precedence over the stage's text: it tells how many lines OnCommand swallowed after
    // the session was marked for closing.
    if (s.droppedLines > 0) {
        details = std::to_string(s.droppedLines) + " lines after the closing reply not run";
    }
    ResolveAwaiting(s);
    // Stops a mailbox retry whose callback would look for this user again.
    if (s.timer != 0) timers_.Cancel(s.timer);
    // While the worker is storing a message, s.message is already empty, so nothing it is working
    // on is discarded here.
    DropMessage(s);
    if (capture_ != nullptr) {
        ComPtr<ISmtpUser2> user2;
        VARIANT_BOOL secure = VARIANT_FALSE;
        if (SUCCEEDED(user->QueryInterface(IID_ISmtpUser2, user2.put_void()))) {
            user2->get_Secure(&secure);
        }
        capture_->SessionEnded(secure != VARIANT_FALSE);
    }
    Log(&s, "Disconnected", details);
    // The session's hold on the user goes only after the event.
    ComPtr<ISmtpUser3> held = std::move(s.held);
    ReleaseCounts(s);
    // What a long envelope took, here and in the component, goes back to the
    // system once the component has let go of the session too.
    trimMemory_ = trimMemory_ || s.manyRecipients;
    Forget(user);
}

// Sees a line before the component acts on it and can replace it: an emptied command together with
// SetReply makes the host's reply the answer. The checks run in order of precedence: closing,
// draining, end of data, then DATA.
void HostSink::OnCommand(ISmtpUser* user, BSTR& command) {
    Session& s = Get(user);
    // A new line from the client shows that a message still awaiting its MailReceived was refused,
    // so it is settled before the line is looked at.
    ResolveAwaiting(s);
    if (s.closing) {
        // Counted, not logged: a client past its limit cannot fill the log.
        SetText(command, "");
        ++s.droppedLines;
        return;
    }
    if (Logging()) {
        ToUtf8Into(command, text_);
        Log(&s, "Command", Printable(LoggableCommand(text_), 200));
    }
    // QUIT is let through to end normally, and an open transaction may finish.
    if (draining_ && !VerbIs(command, "QUIT") && !InTransaction(s)) {
        // No new transaction while the program drains: the client comes back later.
        SetText(command, "");
        SetReply(user, ShuttingDownReply(s));
        // The reply is empty because the 421 already goes out as the answer to this command; a
        // text here would send it twice.
        CloseAfterRound(s, "");
        return;
    }
    SmtpUserStates state = StateLoggedIn;
    user->get_State(&state);
    // Lines of message data are not greetings, even when one happens to begin with HELO.
    if (state != StateSendingMessage) NoteHello(s, command);
    if (state == StateSendingMessage && IsEndOfData(command)) {
        EndOfData(s, user, command);
        return;
    }
    // Without a sender, without recipients or with a message still in progress nothing is created,
    // and the component answers DATA by itself.
    if (state != StateSendingMessage && VerbIs(command, "DATA") && s.hasSender &&
        !s.recipients.empty() && s.stage == Stage::None) {
        // Made before the component's DATA, so that a storage that cannot
        // take the message answers 451 here instead of the component's 550.
        BeginMessage(s, user);
        if (!s.message->failure.empty()) {
            // Copied because DropMessage destroys the message that owns the text.
            const std::string why = s.message->failure;
            DropMessage(s);
            AnswerStorageFailure(s, user, FailureMoment::InCommand, &command, nullptr, why);
        }
    }
}

// HeadLines has to run first, since the storage begins the file with s.head. A failure is left in
// the message's failure text, not returned.
void HostSink::BeginMessage(Session& s, ISmtpUser* user) {
    HeadLines(s, user);
    storage_.Begin(s.head, s.message.Renew());
    s.stage = Stage::Receiving;
}

// Fills s.dataSize and s.dataError, which ResolveAwaiting and the final log lines use. A message
// object without ISmtpMessage3 leaves both at 0.
void HostSink::NoteDataSize(Session& s, ISmtpUser* user) {
    if (!Logging()) return;
    // The message's size and the component's own verdict on it, for the
    // log: the message object is a new one by the time a wait is over.
    ComPtr<ISmtpMessage> message;
    ComPtr<ISmtpMessage3> message3;
    LONG size = 0;
    LONG refusal = 0;
    if (SUCCEEDED(user->get_Message(message.put())) && message &&
        SUCCEEDED(message->QueryInterface(IID_ISmtpMessage3, message3.put_void()))) {
        message3->get_Size(&size);
        message3->get_DataError(&refusal);
    }
    s.dataSize = size;
    s.dataError = refusal;
}

// Finishes a message whose end did not come as a line with a single dot, so EndOfData has not run
// for it. On false the failure has been answered and the message dropped; on true it stands where
// EndOfData would have left it.
bool HostSink::FinishLastChunk(Session& s, ISmtpUser* user, SmtpActions& action) {
    NoteDataSize(s, user);
    std::string error;
    const FinishResult result = storage_.Finish(*s.message, false, &error);
    LogStorageNotes();
    if (result == FinishResult::Failed) {
        AnswerStorageFailure(s, user, FailureMoment::InMailReceived, nullptr, &action, error);
        return false;
    }
    // A locked mailbox is no failure yet: the flag tells OnMailReceived to wait for it.
    s.mailboxBusy = result == FinishResult::Busy;
    s.stage = Stage::Awaiting;
    return true;
}

// Reads the delivery status options while the component's message object is still the one just
// received; after a deferred verdict it is not. Old values are cleared first, so a message without
// such options does not log those of the one before.
void HostSink::NoteDsn(Session& s, ISmtpUser* user) {
    s.ret.clear();
    s.envId.clear();
    s.dsnRecipients.clear();
    if (!settings_.dsn || !Logging()) return;
    ComPtr<ISmtpMessage> message;
    ComPtr<ISmtpMessage3> m;
    if (FAILED(user->get_Message(message.put())) || !message ||
        FAILED(message->QueryInterface(IID_ISmtpMessage3, m.put_void()))) {
        return;
    }
    Bstr text;
    if (SUCCEEDED(m->get_Ret(text.put()))) s.ret = text.utf8();
    if (SUCCEEDED(m->get_EnvId(text.put()))) s.envId = Printable(text.utf8());
    nlohmann::json recipients = nlohmann::json::array();
    for (size_t i = 0; i < s.recipients.size(); ++i) {
        // The component is asked by position, so s.recipients has to keep the order in which it
        // accepted the recipients.
        const LONG index = static_cast<LONG>(i);
        nlohmann::json declared;
        if (SUCCEEDED(m->get_Notify(index, text.put())) && SysStringLen(text.get()) > 0) {
            declared["notify"] = text.utf8();
        }
        if (SUCCEEDED(m->get_Orcpt(index, text.put())) && SysStringLen(text.get()) > 0) {
            declared["orcpt"] = Printable(text.utf8());
        }
        // Recipients that declared neither option are left out, and with none left the field stays
        // empty.
        if (declared.empty()) continue;
        declared["recipient"] = Printable(s.recipients.begin()[i]);
        recipients.push_back(std::move(declared));
    }
    if (!recipients.empty()) {
        // The replace handler puts U+FFFD where a string is not valid UTF-8; the default handler
        // would throw. An indent of -1 keeps the JSON on one line.
        s.dsnRecipients = recipients.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

// Runs on the final dot before the component handles it, so a storage failure can still take the
// place of the component's answer. The message is finished here and committed only after
// MailReceived.
void HostSink::EndOfData(Session& s, ISmtpUser* user, BSTR& command) {
    NoteDataSize(s, user);
    if (!s.message) return;  // MailReceived refuses it
    std::string error;
    const FinishResult result = storage_.Finish(*s.message, false, &error);
    LogStorageNotes();
    switch (result) {
        case FinishResult::Ready:
            break;
        case FinishResult::Failed:
            AnswerStorageFailure(s, user, FailureMoment::InCommand, &command, nullptr, error);
            return;
        case FinishResult::Busy:
            // MailReceived waits for the mailbox.
            s.mailboxBusy = true;
            break;
    }
    s.stage = Stage::Awaiting;
    // Makes AfterDispatch look at this session at the end of the round: if MailReceived has not
    // come by then, ResolveAwaiting removes the message.
    attention_.insert(user);
}

// The mailbox is locked by another program: MailReceived's verdict is
// deferred and the mailbox tried again on the program's timers, while the
// component holds the client's further lines (a pipelined MAIL is answered
// after the message's 250).
void HostSink::WaitForMailbox(Session& s, ISmtpUser* user) {
    // When the answer cannot be deferred the stage stays as it was, and OnMailReceived reads from
    // it that no wait began.
    ComPtr<ISmtpUser3> user3;
    if (FAILED(user->QueryInterface(IID_ISmtpUser3, user3.put_void())) || FAILED(user3->Defer())) {
        return;
    }
    s.stage = Stage::Waiting;
    s.held = std::move(user3);
    s.deadline = LoopTimers::Clock::now() + std::chrono::milliseconds(settings_.mailboxWaitMs);
    // The callback takes the user and not the session, and looks the session up again, because it
    // may be gone when the timer fires.
    s.timer = timers_.After(kMailboxRetryMs, [this, user] { RetryMailbox(user); });
    Log(&s, "MailReceived", "waiting: the mailbox is locked by another process");
}

// One attempt on the locked mailbox. It ends by arming the next timer or by completing the
// deferred verdict, so the client gets one answer.
void HostSink::RetryMailbox(ISmtpUser* user) {
    Session* s = Find(user);
    if (s == nullptr || s->stage != Stage::Waiting) return;
    // This timer has fired; clearing its number keeps later code from cancelling it.
    s->timer = 0;
    std::string error;
    const FinishResult result = storage_.Finish(*s->message, true, &error);
    LogStorageNotes();
    if (result == FinishResult::Busy) {
        // With a wait of 100 ms and a retry every 25 ms the attempts come at about 25, 50, 75 and
        // 100 ms, and the one at or past the deadline gives up.
        if (LoopTimers::Clock::now() < s->deadline) {
            s->timer = timers_.After(kMailboxRetryMs, [this, user] { RetryMailbox(user); });
            return;
        }
        error = "the mailbox stayed locked for " + std::to_string(settings_.mailboxWaitMs) + " ms";
    }
    // The verdict goes to the session from the loop's next turn; the hold goes now.
    const ComPtr<ISmtpUser3> held = std::move(s->held);
    // A failing CommitMessage has already dropped the message and written its log line, so the
    // code below repeats AnswerStorageFailure only when Finish was what failed.
    if (result == FinishResult::Ready &&
        CommitMessage(*s, user, FailureMoment::AfterWait, nullptr)) {
        held->Complete(Allow, nullptr);
        return;
    }
    if (result != FinishResult::Ready) {
        AnswerStorageFailure(*s, user, FailureMoment::AfterWait, nullptr, nullptr, error);
    }
    held->Complete(Deny, Bstr::FromUtf8(kStorageFailureReplyLine).get());
}

// Puts a finished message in its final place on this thread. On success Stored has reset the
// session for the next message; on failure AnswerStorageFailure has run, and action is needed only
// for the moment InMailReceived.
bool HostSink::CommitMessage(Session& s, ISmtpUser* user, FailureMoment moment,
                             SmtpActions* action) {
    std::string error;
    PendingMessage& message = *s.message;
    off_t size = message.size;
    struct stat st {};
    if (Logging() && size == 0 && message.fd >= 0 && fstat(message.fd, &st) == 0) size = st.st_size;
    if (!storage_.Commit(message, &where_, &error)) {
        AnswerStorageFailure(s, user, moment, nullptr, action, error);
        return false;
    }
    Stored(s, where_, size, message.name);
    return true;
}

// The common end of a stored message, reached from CommitMessage and from the worker's results: it
// counts and logs the message, then clears message, stage and envelope.
void HostSink::Stored(Session& s, const std::string& where, off_t size, const std::string& name) {
    ++accepted_;
    if (capture_ != nullptr) {
        const double seconds =
            std::chrono::duration<double>(LoopTimers::Clock::now() - s.mailFrom).count();
        // The time since MAIL is reported as -1 when the session has no sender to measure from.
        capture_->Accepted({where, name, static_cast<int64_t>(size), s.head.size(), s.sender,
                            std::span<const std::string>(s.recipients.begin(), s.recipients.size()),
                            s.authUser, s.hasSender ? seconds : -1});
    }
    if (Logging()) {
        Log(&s, "MailReceived", "accepted",
            {{"stored", Printable(where, 4096)},
             NumberField("size", s.dataSize),
             NumberField("stored_size", size),
             {"from", "<" + Printable(s.sender) + ">"},
             NumberField("recipients", static_cast<int64_t>(s.recipients.size())),
             OptionalField("ret", s.ret),
             OptionalField("envid", s.envId),
             OptionalField("dsn_recipients", s.dsnRecipients, true)});
    }
    // Comes last because name may belong to s.message and the lines above read the sender and
    // recipients.
    s.message.reset();
    s.stage = Stage::None;
    ClearEnvelope(s);
}

// moment says how the client gets the 451: through the emptied command, through the reply to
// MailReceived, or by the caller completing the deferred verdict. command must be set for the
// first and action for the second. why is read after DropMessage, so it must not point into
// s.message.
void HostSink::AnswerStorageFailure(Session& s, ISmtpUser* user, FailureMoment moment,
                                    BSTR* command, SmtpActions* action, const std::string& why) {
    DropMessage(s);
    ClearEnvelope(s);
    if (capture_ != nullptr) capture_->Refused(capture::FailStage::Data, "storage");
    switch (moment) {
        case FailureMoment::InCommand:
            // The line is not run: the host's reply answers it.
            SetText(*command, "");
            SetReply(user, kStorageFailureReply);
            break;
        case FailureMoment::AfterWait:
            // The deferred MailReceived is completed with the same reply.
            break;
        case FailureMoment::InMailReceived:
            // The reply replaces the component's 550, which would make the
            // sender give the message up.
            SetReply(user, kStorageFailureReply);
            *action = Deny;
            break;
    }
    Log(&s, "MailReceived", "refused with a temporary failure: " + Printable(why, 4096));
}

// Get is called even without logging, so the session exists from its first event on.
void HostSink::OnStateChange(ISmtpUser* user, SmtpUserStates newState, SmtpUserStates oldState) {
    Session& s = Get(user);
    if (!Logging()) return;
    Log(&s, "StateChange", std::string(StateName(oldState)) + " -> " + StateName(newState));
}

// Unknown names, and all names when VRFY is off, leave response untouched, so the component's own
// answer stands.
void HostSink::OnVerifyAddress(IovtSmtpServer* server, ISmtpUser* user, BSTR address,
                               VARIANT& response) {
    const std::string asked = ToUtf8(address);
    std::string answer;
    if (settings_.vrfy) {
        const std::string local(LocalPart(asked));
        if (settings_.knownNames.count(local) != 0) {
            std::string bare(BareAddress(asked));
            // A name without a domain is completed with the server's host name: "alice" is
            // answered as "<alice@" plus that name and ">".
            if (bare.find('@') == std::string::npos) {
                Bstr hostname;
                server->get_MyHostname(hostname.put());
                bare = local + "@" + hostname.utf8();
            }
            answer = "<" + bare + ">";
            SetResponse(response, answer);
        }
    }
    Log(&Get(user), "VerifyAddress",
        Printable(asked) + (answer.empty() ? " unknown" : " " + Printable(answer)));
}

// Starts a new envelope. When the next server is asked, the sender is not recorded here but in
// ForwardMail's callback, once that server has accepted it.
void HostSink::OnMailFrom(ISmtpUser* user, BSTR& address, SmtpActions& action) {
    Session& s = Get(user);
    // text_ is a buffer shared with OnCommand and OnMailTo, so text is good for this call alone;
    // what outlives it, such as the sender given to ForwardMail, is copied.
    ToUtf8Into(address, text_);
    const std::string& text = text_;
    // A MAIL FROM reaches the host only when no transaction is open; a file
    // made for a DATA that the component then refused belongs to the old one.
    if (s.stage == Stage::Receiving) DropMessage(s);
    ClearEnvelope(s);
    // Comes before the forwarding, so an injected refusal does not reach the next server.
    InjectFailure(s, user, capture::FailStage::Mail, BareAddress(text), action);
    if (action != Deny && settings_.handoff != nullptr && settings_.handoff->forwarding() &&
        ForwardMail(s, user, std::string(BareAddress(text)))) {
        if (Logging()) Log(&s, "MailFrom", Printable(text) + " asking the next server");
        return;
    }
    if (action != Deny) {
        s.hasSender = true;
        s.sender = BareAddress(text);
        // The start of the time that Stored reports to the capture.
        s.mailFrom = LoopTimers::Clock::now();
    }
    if (Logging()) Log(&s, "MailFrom", Printable(text) + " " + ActionName(action));
}

// Checks a recipient against the accepted domains, the injected failures and then, when
// forwarding, the next server. Refusing one leaves the others in the envelope.
void HostSink::OnMailTo(ISmtpUser* user, BSTR& address, SmtpActions& action) {
    Session& s = Get(user);
    ToUtf8Into(address, text_);
    const std::string& recipient = text_;
    // An empty list of domains accepts every recipient at this step.
    if (!settings_.acceptDomains.empty() && !InAcceptedDomain(recipient, settings_.acceptDomains)) {
        action = Deny;
        if (capture_ != nullptr) capture_->Refused(capture::FailStage::Rcpt, "domain");
    }
    InjectFailure(s, user, capture::FailStage::Rcpt, BareAddress(recipient), action);
    if (action != Deny && settings_.handoff != nullptr && settings_.handoff->forwarding() &&
        ForwardRcpt(s, user, std::string(BareAddress(recipient)))) {
        if (Logging()) Log(&s, "MailTo", Printable(recipient) + " asking the next server");
        return;
    }
    if (action != Deny) {
        s.recipients.push_back(BareAddress(recipient));
        // Once set it stays set for the session, even after shorter envelopes, so that
        // OnDisconnected asks for the memory to be trimmed.
        s.manyRecipients = s.manyRecipients || s.recipients.size() >= kManyRecipients;
    }
    if (Logging()) Log(&s, "MailTo", Printable(recipient) + " " + ActionName(action));
}

// Tells the component where to write the data. It needs a message that already holds the head
// lines, either made at the DATA command or made here.
void HostSink::OnMailStart(ISmtpUser* user) {
    Session& s = Get(user);
    ResolveAwaiting(s);
    ComPtr<ISmtpMessage> message;
    if (user == nullptr || FAILED(user->get_Message(message.put())) || !message) {
        Log(&s, "MailStart", "no message object");
        return;
    }
    // Reached when OnCommand made no message, as when the data did not start with a DATA line it
    // could act on.
    if (s.stage != Stage::Receiving || !s.message) {
        DropMessage(s);
        BeginMessage(s, user);
    }
    ComPtr<ISmtpMessage3> message3;
    if (s.message->fd >= 0 &&
        SUCCEEDED(message->QueryInterface(IID_ISmtpMessage3, message3.put_void()))) {
        // Written through the storage's own descriptor, after the envelope
        // lines: the file is opened once.
        message3->put_FileHandle(s.message->fd);
    } else {
        const Bstr filename = Bstr::FromUtf8(s.message->path);
        message->put_Filename(filename.get());
        // The file already holds the envelope lines.
        message->put_FileAppend(VARIANT_TRUE);
    }
    if (Logging()) Log(&s, "MailStart", Printable(s.message->path, 4096));
}

// Gives the verdict on a complete message. It first makes sure that a finished file exists, then
// lets failures and refusals through, and finally passes the message to one of the hand-off, the
// wait for the mailbox, the worker or a direct commit.
void HostSink::OnMailReceived(ISmtpUser* user, SmtpActions& action) {
    Session& s = Get(user);
    NoteDsn(s, user);
    // Still Receiving means that no final dot passed through EndOfData, so the storage is finished
    // here.
    if (s.stage == Stage::Receiving && s.message && !FinishLastChunk(s, user, action)) return;
    if (s.stage != Stage::Awaiting || !s.message) {
        Log(&s, "MailReceived", "refused: no file was named for it");
        action = Deny;
        DropMessage(s);
        ClearEnvelope(s);
        return;
    }
    if (InjectFailure(s, user, capture::FailStage::Data, s.sender, action,
                      std::span<const std::string>(s.recipients.begin(), s.recipients.size()))) {
        DropMessage(s);
        ClearEnvelope(s);
        return;
    }
    if (action == Deny) {
        if (capture_ != nullptr) capture_->Refused(capture::FailStage::Data, "host");
        Log(&s, "MailReceived", "refused, removed " + Printable(s.message->path, 4096));
        DropMessage(s);
        ClearEnvelope(s);
        return;
    }
    // With a hand-off the storage has to wait: a copy is kept, if at all, after the target has
    // accepted the message.
    if (settings_.handoff != nullptr && settings_.handoff->any()) {
        HandOn(s, user, action);
        return;
    }
    // exchange also clears the flag, so the session's next message does not inherit it.
    if (std::exchange(s.mailboxBusy, false)) {
        WaitForMailbox(s, user);
        if (s.stage == Stage::Waiting) return;
        AnswerStorageFailure(s, user, FailureMoment::InMailReceived, nullptr, &action,
                             "the mailbox is locked and the answer could not wait");
        return;
    }
    // Falls through to the direct commit when the verdict cannot be deferred.
    if (committer_ && CommitLater(s, user)) return;
    CommitMessage(s, user, FailureMoment::InMailReceived, &action);
}

// Defers the verdict and gives the message to the worker. On false nothing has been changed, and
// the caller still has the message.
bool HostSink::CommitLater(Session& s, ISmtpUser* user) {
    ComPtr<ISmtpUser3> user3;
    if (FAILED(user->QueryInterface(IID_ISmtpUser3, user3.put_void())) || FAILED(user3->Defer())) {
        return false;
    }
    CommitEntry entry = committer_->TakeEntry();
    // The session keeps the entry's strings, with their room, for its next message.
    std::swap(entry.message, *s.message);
    entry.owner = user;
    // Together with the user it identifies the session when the result comes back, since a new
    // client may by then have the same address.
    entry.tag = s.serial;
    // From here the worker owns the file. If s.message stayed set, a disconnect would discard it
    // while it is being stored.
    s.message.reset();
    s.stage = Stage::Committing;
    s.held = std::move(user3);
    // Stage and held are set before the entry is submitted, so the session is ready when the
    // result arrives.
    committer_->Submit(std::move(entry));
    return true;
}

// Takes the worker's results and completes the verdicts. It uses sessions_ without a lock, so it
// has to run on this loop's thread.
void HostSink::Committed(std::vector<CommitEntry>& entries) {
    for (CommitEntry& entry : entries) {
        auto* user = static_cast<ISmtpUser*>(entry.owner);
        Session* s = Find(user);
        // The three tests cover a client that left, another client at the same address, and a
        // session that is no longer waiting for the worker.
        if (s == nullptr || s->serial != entry.tag || s->stage != Stage::Committing) {
            // The client left (or the server stopped) while it was stored.
            if (entry.ok && Logging()) {
                log_.Event(nullptr, "MailReceived",
                           "stored after its client had gone (it was not told)",
                           {{"stored", Printable(entry.where, 4096)}});
            }
            if (entry.ok) ++accepted_;
            continue;
        }
        // The verdict goes to the session from the loop's next turn; the hold goes now.
        const ComPtr<ISmtpUser3> held = std::move(s->held);
        s->stage = Stage::None;
        if (entry.ok) {
            Stored(*s, entry.where, static_cast<off_t>(s->head.size()) + s->dataSize,
                   entry.message.name);
            held->Complete(Allow, nullptr);
        } else {
            // AfterWait sends nothing by itself; the reply goes out with the Complete call that
            // follows.
            AnswerStorageFailure(*s, user, FailureMoment::AfterWait, nullptr, nullptr, entry.error);
            held->Complete(Deny, Bstr::FromUtf8(kStorageFailureReplyLine).get());
        }
    }
    // These results arrive outside a client's event, so the round is finished here; during a drain
    // this closes sessions whose transaction has just ended.
    AfterDispatch();
}

// Drops a message only while it is being received. One that is waiting, being committed or being
// handed on keeps its stage, because its verdict is still to come.
void HostSink::OnMailReset(ISmtpUser* user) {
    Session& s = Get(user);
    // The transaction on the next server has to end with this one, or its old sender and
    // recipients would remain there.
    if (s.forward) s.forward->Reset();
    if (s.stage == Stage::Receiving) DropMessage(s);
    ClearEnvelope(s);
    Log(&s, "MailReset", "");
}

void HostSink::OnAuthenticate(ISmtpUser* user, BSTR username, BSTR password,
                              SmtpAuthentications method, SmtpActions& action) {
    Session& s = Get(user);
    if (capture_ != nullptr) {
        // The component's answer to an AUTH starts as Deny, so the rule is asked apart.
        if (SmtpActions injected = Allow;
            InjectFailure(s, user, capture::FailStage::Auth, ToUtf8(username), injected)) {
            action = Deny;
            return;
        }
    }
    Bstr address;
    user->get_Hostname(address.put());
    // The result comes through the callback, which looks the session up again because the client
    // may have left. The name recorded there marks later messages as authenticated in the Received
    // line and the hand-off.
    auth_.Authenticate(user, s.subject, address.utf8(), username, password, method, action, checks_,
                       [this, user, name = ToUtf8(username)](bool ok) {
                           // On this loop's thread, before the session goes on.
                           Session* known = Find(user);
                           if (ok && known != nullptr) known->authUser = name;
                           if (capture_ != nullptr) capture_->AuthChecked(ok);
                       });
}

// --- The hand-off -----------------------------------------------------------

HandoffDone HostSink::Answer(ISmtpUser* user, ComPtr<ISmtpUser3> user3, OnAnswer onLoop) {
    // Wraps what is to be done with a target's verdict. loop, alive and user3 are captured by
    // value, so they stay usable when the sink is gone; this is used only after alive has been
    // checked on the loop's thread.
    return [loop = loop_, alive = alive_, this, user, user3 = std::move(user3),
            onLoop = std::move(onLoop)](HandoffVerdict verdict) {
        // On the target's thread: the rest runs on the loop, in order with
        // the loop's own work. A loop that has ended takes nothing: its
        // sessions are gone, and with them the verdicts they waited for.
        loop.Post([alive, this, user, user3, onLoop, verdict = std::move(verdict)]() mutable {
            if (*alive) {
                // If the session has gone, onLoop is skipped and the verdict passes on unchanged.
                if (Session* s = Find(user)) verdict = onLoop(*s, std::move(verdict));
            }
            const Bstr reply = Bstr::FromUtf8(verdict.reply);
            // SMTP codes below 400 are acceptances: 250 allows, 451 and 550 deny. The target's own
            // text becomes the reply to the client.
            user3->Complete(verdict.code() < 400 ? Allow : Deny, reply.get());
        });
    };
}

// Asks the next server about the sender and holds the client's answer until it replies. On false
// the verdict could not be deferred and nothing was sent.
bool HostSink::ForwardMail(Session& s, ISmtpUser* user, const std::string& sender) {
    ComPtr<ISmtpUser3> user3;
    if (FAILED(user->QueryInterface(IID_ISmtpUser3, user3.put_void())) || FAILED(user3->Defer())) {
        return false;
    }
    // Opened with the first sender and kept in the session for its later messages.
    if (!s.forward) s.forward = settings_.handoff->OpenForward(false);
    // The sender counts once the next server has taken it.
    s.forward->Mail(
        sender,
        Answer(user, std::move(user3), [this, sender](Session& session, HandoffVerdict verdict) {
            if (verdict.code() < 400) {
                session.hasSender = true;
                session.sender = sender;
                session.mailFrom = LoopTimers::Clock::now();
            }
            if (Logging()) {
                Log(&session, "MailFrom",
                    "<" + Printable(sender) + "> the next server said " + Printable(verdict.reply));
            }
            return verdict;
        }));
    return true;
}

// Like ForwardMail, for one recipient; it needs the connection that ForwardMail opened.
bool HostSink::ForwardRcpt(Session& s, ISmtpUser* user, const std::string& recipient) {
    ComPtr<ISmtpUser3> user3;
    if (!s.forward || FAILED(user->QueryInterface(IID_ISmtpUser3, user3.put_void())) ||
        FAILED(user3->Defer())) {
        return false;
    }
    s.forward->Rcpt(
        recipient,
        Answer(user, std::move(user3), [this, recipient](Session& session, HandoffVerdict verdict) {
            // Recording just the accepted recipients keeps the session's list in step with the
            // envelope on the next server.
            if (verdict.code() < 400) {
                session.recipients.push_back(recipient);
                session.manyRecipients =
                    session.manyRecipients || session.recipients.size() >= kManyRecipients;
            }
            if (Logging()) {
                Log(&session, "MailTo",
                    "<" + Printable(recipient) + "> the next server said " +
                        Printable(verdict.reply));
            }
            return verdict;
        }));
    return true;
}

// Collects what the target needs as values of its own, because the hand-off may go on after the
// client has left and the session has been erased.
HandoffMessage HostSink::MessageToHandOn(Session& s, ISmtpUser* user) const {
    HandoffMessage m;
    if (s.message->fd >= 0) {
        m.ShareDescriptor(s.message->fd);
    } else {
        m.path = s.message->path;
    }
    // Skips Return-Path and Delivered-To, which belong to local delivery; the Received line after
    // them is sent along.
    m.offset = static_cast<off_t>(s.headEnvelope);
    m.sender = s.sender;
    m.recipients.assign(s.recipients.begin(), s.recipients.end());
    m.clientAddress = s.address;
    if (!s.subject.port.empty()) m.clientPort = std::stoi(s.subject.port);
    m.helo = s.helo;
    m.sessionId = s.subject.session;
    // The same form as the id in the Received line, so a message can be followed from one to the
    // other.
    m.messageId = s.subject.session + "." + std::to_string(s.messages);
    m.authUser = s.authUser;
    ComPtr<ISmtpUser2> user2;
    VARIANT_BOOL secure = VARIANT_FALSE;
    if (SUCCEEDED(user->QueryInterface(IID_ISmtpUser2, user2.put_void())) &&
        SUCCEEDED(user2->get_Secure(&secure)) && secure != VARIANT_FALSE) {
        Bstr protocol, cipher;
        user2->get_TlsProtocol(protocol.put());
        user2->get_TlsCipher(cipher.put());
        m.tlsProtocol = protocol.utf8();
        m.tlsCipher = cipher.utf8();
    }
    return m;
}

// Passes the finished message to the target and leaves the verdict deferred; HandedOn receives the
// answer on the loop. If it cannot be deferred, the client gets the 451 and keeps the message.
void HostSink::HandOn(Session& s, ISmtpUser* user, SmtpActions& action) {
    ComPtr<ISmtpUser3> user3;
    if (FAILED(user->QueryInterface(IID_ISmtpUser3, user3.put_void())) || FAILED(user3->Defer())) {
        AnswerStorageFailure(s, user, FailureMoment::InMailReceived, nullptr, &action,
                             "the answer could not wait for the hand-off");
        return;
    }
    // Built while s.message is certainly still there, before anything is submitted.
    HandoffMessage message = MessageToHandOn(s, user);
    s.stage = Stage::HandingOn;
    HandoffDone done =
        Answer(user, std::move(user3), [this, user](Session& session, HandoffVerdict verdict) {
            return HandedOn(session, user, std::move(verdict));
        });
    if (Logging()) Log(&s, "MailReceived", "handing on: " + settings_.handoff->Describe());
    // A session that forwards has already given its sender and recipients to the next server, so
    // the data has to follow over the same connection.
    if (s.forward) {
        s.forward->Data(std::move(message), std::move(done));
    } else {
        settings_.handoff->Submit(std::move(message), std::move(done));
    }
}

// Turns the target's answer into the end of the transaction. The verdict it returns is the one the
// client gets, so it can still change an acceptance into a refusal.
HandoffVerdict HostSink::HandedOn(Session& s, ISmtpUser* user, HandoffVerdict verdict) {
    if (s.stage != Stage::HandingOn || !s.message) return verdict;
    if (verdict.code() >= 400) {
        if (capture_ != nullptr) capture_->Refused(capture::FailStage::Data, "handoff");
        Log(&s, "MailReceived", "refused by the hand-off: " + Printable(verdict.reply));
        DropMessage(s);
        ClearEnvelope(s);
        return verdict;
    }
    if (Logging()) Log(&s, "HandedOn", Printable(verdict.reply));
    if (settings_.keepCopy) {
        // Taken by the hand-off: the copy is stored as any message is. A
        // copy that cannot be stored makes the client send it again.
        if (!CommitMessage(s, user, FailureMoment::AfterWait, nullptr)) {
            // Replaces the target's acceptance with the 451. AfterWait leaves the reply to the
            // caller, and here Answer sends it.
            return {kStorageFailureReplyLine, {}};
        }
        return verdict;
    }
    // Without a copy Stored does not run, so the message is counted and logged here.
    ++accepted_;
    if (Logging()) {
        Log(&s, "MailReceived", "accepted",
            {{"from", "<" + Printable(s.sender) + ">"},
             NumberField("size", s.dataSize),
             NumberField("recipients", static_cast<int64_t>(s.recipients.size())),
             OptionalField("ret", s.ret),
             OptionalField("envid", s.envId),
             OptionalField("dsn_recipients", s.dsnRecipients, true)});
    }
    // The file served only to carry the message to the target and is removed once it has been
    // accepted.
    DropMessage(s);
    ClearEnvelope(s);
    return verdict;
}

}  // namespace ovt::host
