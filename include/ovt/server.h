// A C++20 face over the component, header-only and optional: an RAII server,
// handlers as std::function over UTF-8 text, verdicts as return values, and
// exceptions that carry the result code and the error object's text. What it
// does not cover stays one raw() away.
//
//     ovt::Server server("127.0.0.1", 2525);
//     server.on_mail_to([](ovt::User&, std::string_view to) {
//         return to.ends_with("@example.org>");    // or a reply: "550 5.1.1 No such user"
//     });
//     server.on_mail_from([&](ovt::User& user, std::string_view from) -> ovt::Verdict {
//         ovt::Pending later = user.defer();       // answered from elsewhere:
//         pool.run([later, from = std::string(from)] { later.complete(Check(from)); });
//         return later;
//     });
//     server.on_mail_start([](ovt::User& user) { user.message().store_in("mail"); });
//     server.start();                              // throws ovt::Error
//     RunMessageLoop();
//
// Everything runs on the thread that made the server, as with the object model.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <ovtSmtpSrv.h>

// curses defines move() as a macro of two arguments; std::move must stay ours.
#pragma push_macro("move")
#undef move

namespace ovt {

// A call of the object model that failed: its result code and the text of the
// error object it left (empty when it left none). what() joins them with what
// was being done.
class Error : public std::runtime_error {
  public:
    Error(HRESULT code, std::string text, std::string_view doing = {})
        : std::runtime_error(Describe(code, text, doing)), code_(code), text_(std::move(text)) {}
    HRESULT code() const noexcept { return code_; }
    const std::string& text() const noexcept { return text_; }

  private:
    static std::string Describe(HRESULT code, const std::string& text, std::string_view doing) {
        std::string out(doing);
        if (!out.empty()) out += ": ";
        out += text.empty() ? std::string("failed") : text;
        char number[32];
        // The control's own errors carry a number of 16 bits; others are shown whole.
        if (HRESULT_FACILITY(code) == 0xA) {
            std::snprintf(number, sizeof number, " (error %u)", unsigned{HRESULT_CODE(code)});
        } else {
            std::snprintf(number, sizeof number, " (0x%08X)", static_cast<uint32_t>(code));
        }
        return out + number;
    }

    HRESULT code_;
    std::string text_;
};

// Throws an Error for a failed result, with the thread's current error object.
inline void Check(HRESULT hr, std::string_view doing = {}) {
    if (SUCCEEDED(hr)) return;
    std::string text;
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.put()) == S_OK && info) {
        Bstr description;
        if (SUCCEEDED(info->GetDescription(description.put()))) text = description.utf8();
    }
    throw Error(hr, std::move(text), doing);
}

namespace facade_detail {

inline std::string TakeText(HRESULT hr, Bstr& text, std::string_view doing) {
    Check(hr, doing);
    return text.utf8();
}

// A name for a message file that no other message of this or another process
// gets: the time, the process and a counter.
inline std::string UniqueName() {
    static std::atomic<unsigned> counter{0};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    return std::to_string(micros / 1000000) + "." + std::to_string(micros % 1000000) + ".P" +
           std::to_string(::getpid()) + "Q" + std::to_string(++counter);
}

// While a server's on_mail_start runs: where store_in tells it the names.
using StoreHook = std::function<void(std::filesystem::path, std::filesystem::path)>;
inline thread_local StoreHook* currentStore = nullptr;

}  // namespace facade_detail

// The message a user is sending: its envelope, its size and its file.
class Message {
  public:
    explicit Message(ComPtr<ISmtpMessage2> message) : message_(std::move(message)) {}

    // The addresses as the client gave them (brackets and parameters included).
    std::string mail_from() const { return Text(&ISmtpMessage::get_MailFrom); }
    std::vector<std::string> recipients() const {
        LONG count = 0;
        Check(message_->get_RecipientCount(&count), "reading the recipients");
        std::vector<std::string> all;
        for (LONG i = 0; i < count; ++i) {
            Bstr one;
            all.push_back(facade_detail::TakeText(message_->get_Recipient(i, one.put()), one,
                                                  "reading a recipient"));
        }
        return all;
    }
    // The size of the data, in bytes (known at the end of the data).
    long size() const {
        LONG value = 0;
        Check(message_->get_Size(&value), "reading the size");
        return value;
    }
    std::string filename() const { return Text(&ISmtpMessage::get_Filename); }
    void set_filename(std::string_view path) {
        Check(message_->put_Filename(Bstr::FromUtf8(path).get()), "naming the message file");
    }
    // Stores the body under a new name in `directory` (made when missing).
    // Called from on_mail_start, the file has a hidden temporary name until
    // the message is accepted and then takes the name returned here; a
    // message that is not accepted leaves no file.
    std::string store_in(const std::filesystem::path& directory) {
        std::error_code failed;
        std::filesystem::create_directories(directory, failed);
        if (failed) throw std::system_error(failed, "making " + directory.string());
        const std::string name = facade_detail::UniqueName();
        std::filesystem::path final = directory / (name + ".eml");
        if (facade_detail::currentStore == nullptr) {
            set_filename(final.string());
            return final.string();
        }
        std::filesystem::path temporary = directory / ("." + name + ".eml.tmp");
        set_filename(temporary.string());
        (*facade_detail::currentStore)(std::move(temporary), final);
        return final.string();
    }

    ISmtpMessage2* raw() const { return message_.get(); }

  private:
    std::string Text(HRESULT (ISmtpMessage::*get)(BSTR*)) const {
        Bstr text;
        return facade_detail::TakeText((message_.get()->*get)(text.put()), text,
                                       "reading the message");
    }

    ComPtr<ISmtpMessage2> message_;
};

class Verdict;

namespace facade_detail {

// A stored message file takes its final name when its message is accepted
// and is removed otherwise; false when the name could not be taken.
inline bool FinishFile(const std::filesystem::path& temporary, const std::filesystem::path& final,
                       bool accepted) {
    std::error_code failed;
    // rename(2) would replace a file of that name: the name is taken only
    // while it is free.
    if (accepted &&
        ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    std::filesystem::remove(temporary, failed);
    return !accepted;
}

// A deferred verdict, shared by the copies of its Pending, and what its
// completion still has to do with a stored message file.
struct PendingState {
    explicit PendingState(ComPtr<ISmtpUser3> u) : user(std::move(u)) {}
    ComPtr<ISmtpUser3> user;
    std::mutex lock;
    std::function<bool(bool accepted)> finish;
    bool completed = false;
    bool accepted = false;
};

}  // namespace facade_detail

// A verdict that comes later: made by User::defer() inside a verdict event
// (on_connecting, on_mail_from, on_mail_to, on_authenticate, on_mail_received)
// and returned from it; complete() answers once, from any thread. Copies
// share the one verdict. Until it is completed the client's further lines
// wait and other clients are served; the server's PendingTimeout (30 s by
// default) answers for a verdict that never comes. A message that store_in
// named takes its final name when an on_mail_received verdict completes.
class Pending {
  public:
    // Throws an Error when the verdict was completed before or its session
    // has ended.
    void complete(const Verdict& verdict) const;

  private:
    friend class User;
    friend class Verdict;
    explicit Pending(ComPtr<ISmtpUser3> user)
        : state_(std::make_shared<facade_detail::PendingState>(std::move(user))) {}
    std::shared_ptr<facade_detail::PendingState> state_;
};

// One connected client, as the handlers see it.
class User {
  public:
    explicit User(ISmtpUser* user) {
        if (user != nullptr) user->QueryInterface(IID_ISmtpUser2, user_.put_void());
        if (!user_) throw Error(E_NOINTERFACE, "not a user of this component");
    }

    // The client's address (IPv4 dotted, IPv6 compressed) and port.
    std::string address() const { return Text(&ISmtpUser::get_Hostname); }
    int port() const {
        LONG value = 0;
        Check(user_->get_RemotePort(&value), "reading the port");
        return value;
    }
    // A short identifier unique in the process, for logs.
    std::string session_id() const { return Text(&ISmtpUser2::get_SessionId); }
    std::string username() const { return Text(&ISmtpUser::get_Username); }
    bool secure() const {
        VARIANT_BOOL value = VARIANT_FALSE;
        Check(user_->get_Secure(&value), "reading Secure");
        return value != VARIANT_FALSE;
    }
    SmtpUserStates state() const {
        SmtpUserStates value = StateNotConnected;
        Check(user_->get_State(&value), "reading the state");
        return value;
    }
    Message message() const {
        ComPtr<ISmtpMessage> first;
        Check(user_->get_Message(first.put()), "reading the message");
        ComPtr<ISmtpMessage2> message;
        Check(first.As(&message), "reading the message");
        return Message(std::move(message));
    }
    // The reply for the command being handled, in place of the component's.
    void reply(std::string_view text) {
        Check(user_->put_Reply(Bstr::FromUtf8(text).get()), "setting the reply");
    }
    // Sends text as it is, now.
    void send(std::string_view text) {
        Check(user_->Send(Bstr::FromUtf8(text).get()), "sending to the client");
    }
    void disconnect() { Check(user_->Disconnect(), "disconnecting"); }
    // Inside a verdict event: the verdict comes later, through the Pending
    // that the handler returns (see Pending).
    Pending defer() {
        ComPtr<ISmtpUser3> user;
        Check(user_.As(&user), "deferring the verdict");
        Check(user->Defer(), "deferring the verdict");
        return Pending(std::move(user));
    }

    ISmtpUser2* raw() const { return user_.get(); }

  private:
    template <class I>
    std::string Text(HRESULT (I::*get)(BSTR*)) const {
        Bstr text;
        return facade_detail::TakeText((user_.get()->*get)(text.put()), text, "reading the user");
    }

    ComPtr<ISmtpUser2> user_;
};

// A handler's answer: allow or deny, and optionally the whole reply to send
// in place of the component's ("550 5.1.1 No such user"). A reply alone
// decides by its code: 4xx and 5xx deny, the others allow. A Pending is the
// answer of a handler that deferred the verdict.
class Verdict {
  public:
    Verdict(const Pending& later) : action_(Allow), pending_(later.state_) {}
    Verdict(bool allow = true) : action_(allow ? Allow : Deny) {}
    Verdict(SmtpActions action) : action_(action) {}
    Verdict(const char* reply) : Verdict(std::string(reply != nullptr ? reply : "")) {}
    Verdict(std::string_view reply) : Verdict(std::string(reply)) {}
    Verdict(std::string reply)
        : action_(reply.starts_with('4') || reply.starts_with('5') ? Deny : Allow),
          reply_(std::move(reply)) {}
    Verdict(SmtpActions action, std::string reply) : action_(action), reply_(std::move(reply)) {}

    SmtpActions action() const { return action_; }
    const std::string& reply() const { return reply_; }
    bool pending() const { return pending_ != nullptr; }
    const std::shared_ptr<facade_detail::PendingState>& pending_state() const { return pending_; }

  private:
    SmtpActions action_;
    std::string reply_;
    std::shared_ptr<facade_detail::PendingState> pending_;
};

inline void Pending::complete(const Verdict& verdict) const {
    std::function<bool(bool)> finish;
    const bool accepted = verdict.action() != Deny;
    {
        std::lock_guard<std::mutex> hold(state_->lock);
        // The component cannot tell this deferral from a later one of the same
        // user: a second completion must not reach it, or it would answer that.
        if (state_->completed) {
            throw Error(MakeResult(0x800A7537), "this verdict was completed before",
                        "completing the verdict");
        }
        state_->completed = true;
        state_->accepted = accepted;
        finish = std::move(state_->finish);
    }
    SmtpActions action = verdict.action();
    Bstr reply = Bstr::FromUtf8(verdict.reply());
    if (finish && !finish(accepted)) {
        action = Deny;
        reply = Bstr(u"451 4.3.0 Mailbox temporarily unavailable, try again later");
    }
    Check(state_->user->Complete(action, reply.get()), "completing the verdict");
}

// The server control with its events as std::function handlers. Making it
// makes the control; destroying it stops the control and lets go of it.
// Unlike the bare control it starts with AddFromLine off and ExactMessageBytes
// on.
class Server {
  public:
    using UserHandler = std::function<void(User&)>;
    using VerdictHandler = std::function<Verdict(User&)>;
    using AddressHandler = std::function<Verdict(User&, std::string_view address)>;
    using MessageHandler = std::function<Verdict(User&, Message&)>;
    // A new text for the command line, "" to drop it, nothing to leave it.
    using CommandHandler = std::function<std::optional<std::string>(User&, std::string_view line)>;
    // The answer to VRFY or EXPN (lines apart by LF), or nothing for "550 user unknown".
    using LookupHandler =
        std::function<std::optional<std::string>(User&, std::string_view address)>;
    using AuthHandler = std::function<Verdict(User&, std::string_view username,
                                              std::string_view password, SmtpAuthentications)>;
    using StateHandler = std::function<void(User&, SmtpUserStates now, SmtpUserStates before)>;

    // A server that will listen on `bind` (an IPv4 or IPv6 address) and `port`.
    explicit Server(std::string bind = "127.0.0.1", int port = 2525)
        : sink_(std::make_unique<Sink>()), bind_(std::move(bind)) {
        Check(CoCreateInstance(CLSID_ovtSmtpServer, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IovtSmtpServer2, server_.put_void()),
              "making the server");
        set("BindIP", bind_);
        set("Port", port);
        // A file per message holds the message and nothing else: no mailbox
        // separator before it, no CR LF after it.
        set("AddFromLine", false);
        set("ExactMessageBytes", true);
        Check(sink_->Attach(server_.get()), "attaching to the server's events");
    }
    ~Server() {
        sink_->Detach();
        if (server_) server_->Stop();
        sink_->RemoveStoredFiles();
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens; throws an Error that names the address when it cannot.
    void start() {
        const std::string where = bind_ + ":" + std::to_string(port());
        Check(server_->Start(), "cannot listen on " + where);
    }
    void stop() { Check(server_->Stop(), "stopping"); }
    int port() const { return get<int>("Port"); }

    // Any property of the control by its name, as late binding sees it:
    // set("MaxMessageSize", 10'000'000), get<bool>("Activated").
    template <class T>
    void set(std::string_view property, const T& value) {
        Variant v;
        if constexpr (std::is_same_v<T, bool>) {
            v.vt = VT_BOOL;
            v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
        } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
            v.vt = VT_I4;
            v.lVal = static_cast<LONG>(value);
        } else {
            v.vt = VT_BSTR;
            v.bstrVal = NarrowToBstr(std::string_view(value));
        }
        DISPID put = DISPID_PROPERTYPUT;
        DISPPARAMS params{&v, &put, 1, 1};
        Check(server_->Invoke(Id(property), IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr,
                              nullptr, nullptr),
              "setting " + std::string(property));
    }
    template <class T>
    T get(std::string_view property) const {
        Variant v;
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        const std::string doing = "reading " + std::string(property);
        Check(server_->Invoke(Id(property), IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &v, nullptr,
                              nullptr),
              doing);
        if constexpr (std::is_same_v<T, std::string>) {
            Check(VariantChangeType(&v, &v, 0, VT_BSTR), doing);
            return BstrToNarrow(v.bstrVal);
        } else if constexpr (std::is_same_v<T, bool>) {
            Check(VariantChangeType(&v, &v, 0, VT_BOOL), doing);
            return v.boolVal != VARIANT_FALSE;
        } else {
            Check(VariantChangeType(&v, &v, 0, VT_I4), doing);
            return static_cast<T>(v.lVal);
        }
    }

    // The handlers, one per event; each replaces the one before.
    void on_connecting(VerdictHandler h) { sink_->connecting = std::move(h); }
    void on_connected(VerdictHandler h) { sink_->connected = std::move(h); }
    void on_disconnected(UserHandler h) { sink_->disconnected = std::move(h); }
    void on_command(CommandHandler h) { sink_->command = std::move(h); }
    void on_state_change(StateHandler h) { sink_->stateChange = std::move(h); }
    void on_verify(LookupHandler h) { sink_->verify = std::move(h); }
    void on_expand(LookupHandler h) { sink_->expand = std::move(h); }
    void on_mail_from(AddressHandler h) { sink_->mailFrom = std::move(h); }
    void on_mail_to(AddressHandler h) { sink_->mailTo = std::move(h); }
    void on_mail_start(UserHandler h) { sink_->mailStart = std::move(h); }
    void on_mail_received(MessageHandler h) { sink_->mailReceived = std::move(h); }
    void on_mail_reset(UserHandler h) { sink_->mailReset = std::move(h); }
    void on_authenticate(AuthHandler h) { sink_->authenticate = std::move(h); }
    // What becomes of an exception a handler throws (default: a line on
    // stderr). The event is answered as if the handler had refused it with
    // "451 4.3.0 Local error in processing".
    void on_error(std::function<void(std::exception_ptr)> h) { sink_->error = std::move(h); }

    IovtSmtpServer2* raw() const { return server_.get(); }

  private:
    DISPID Id(std::string_view property) const {
        const std::u16string name = NarrowToWide(property);
        LPOLESTR names[] = {const_cast<LPOLESTR>(name.c_str())};
        DISPID id = DISPID_UNKNOWN;
        Check(server_->GetIDsOfNames(IID_NULL, names, 1, 0, &id),
              "no property " + std::string(property));
        return id;
    }

    struct Sink final : ServerEventSink {
        VerdictHandler connecting, connected;
        UserHandler disconnected, mailStart, mailReset;
        CommandHandler command;
        StateHandler stateChange;
        LookupHandler verify, expand;
        AddressHandler mailFrom, mailTo;
        MessageHandler mailReceived;
        AuthHandler authenticate;
        std::function<void(std::exception_ptr)> error;
        // The message file of each user that store_in named: its temporary
        // and its final name.
        std::map<ISmtpUser*, std::pair<std::filesystem::path, std::filesystem::path>> stored;
        // The users whose command being handled is EXPN: the server raises
        // VerifyAddress for EXPN as for VRFY, and `expand` answers it.
        std::set<ISmtpUser*> expanding;

        // Runs a handler; an exception goes to the error handler and refuses.
        template <class F>
        bool Guarded(F&& f) {
            try {
                f();
                return true;
            } catch (...) {
                if (error) {
                    error(std::current_exception());
                } else {
                    try {
                        throw;
                    } catch (const std::exception& e) {
                        std::cerr << "ovt::Server: a handler failed: " << e.what() << '\n';
                    } catch (...) {
                        std::cerr << "ovt::Server: a handler failed\n";
                    }
                }
                return false;
            }
        }
        static void Apply(User& user, const Verdict& verdict, SmtpActions& action) {
            if (verdict.pending()) return;  // the component ignores the event's own answer
            action = verdict.action();
            if (!verdict.reply().empty()) user.reply(verdict.reply());
        }
        static void Refuse(ISmtpUser* raw, SmtpActions& action,
                           const char16_t* reply = u"451 4.3.0 Local error in processing") {
            action = Deny;
            ComPtr<ISmtpUser2> user;
            if (raw != nullptr && SUCCEEDED(raw->QueryInterface(IID_ISmtpUser2, user.put_void())))
                user->put_Reply(Bstr(reply).get());
        }
        // A verdict event: the handler's answer, or a refusal when it throws.
        template <class H, class... A>
        void Decide(const H& handler, ISmtpUser* raw, SmtpActions& action, A&&... args) {
            if (!handler) return;
            const bool done = Guarded([&] {
                User user(raw);
                Apply(user, handler(user, args...), action);
            });
            if (!done) Refuse(raw, action);
        }
        template <class H, class... A>
        void Notify(const H& handler, ISmtpUser* raw, A&&... args) {
            if (!handler) return;
            Guarded([&] {
                User user(raw);
                handler(user, args...);
            });
        }

        void OnConnecting(ISmtpUser* u, SmtpActions& action) override {
            Decide(connecting, u, action);
        }
        void OnConnected(ISmtpUser* u, SmtpActions& action) override {
            Decide(connected, u, action);
        }
        void OnDisconnected(ISmtpUser* u) override {
            Notify(disconnected, u);
            Forget(u);
            expanding.erase(u);
        }
        void OnCommand(ISmtpUser* u, BSTR& line) override {
            if (command) {
                Guarded([&] {
                    User user(u);
                    const std::string text = ToUtf8(line);
                    if (std::optional<std::string> changed = command(user, text)) {
                        SetText(line, *changed);
                    }
                });
            }
            NoteVerb(u, line);
        }
        // Whether the line, as the server goes on with it, is EXPN: its verb
        // runs up to the first space, in any case.
        void NoteVerb(ISmtpUser* u, BSTR line) {
            constexpr char16_t kExpn[] = u"EXPN";
            bool expn = line != nullptr;
            for (int i = 0; expn && i < 4; ++i) expn = (line[i] & ~char16_t{0x20}) == kExpn[i];
            if (expn && (line[4] == 0 || line[4] == u' ')) {
                expanding.insert(u);
            } else {
                expanding.erase(u);
            }
        }
        void OnStateChange(ISmtpUser* u, SmtpUserStates now, SmtpUserStates before) override {
            Notify(stateChange, u, now, before);
        }
        void Lookup(const LookupHandler& handler, ISmtpUser* u, BSTR address, VARIANT& response) {
            if (!handler) return;
            Guarded([&] {
                User user(u);
                const std::string text = ToUtf8(address);
                if (std::optional<std::string> answer = handler(user, text)) {
                    SetResponse(response, *answer);
                }
            });
        }
        void OnVerifyAddress(ISmtpUser* u, BSTR address, VARIANT& response) override {
            Lookup(expanding.count(u) != 0 ? expand : verify, u, address, response);
        }
        void OnMailFrom(ISmtpUser* u, BSTR& address, SmtpActions& action) override {
            const std::string text = ToUtf8(address);
            Decide(mailFrom, u, action, std::string_view(text));
        }
        void OnMailTo(ISmtpUser* u, BSTR& address, SmtpActions& action) override {
            const std::string text = ToUtf8(address);
            Decide(mailTo, u, action, std::string_view(text));
        }
        void OnMailStart(ISmtpUser* u) override {
            Forget(u);  // a file of an earlier message that was never finished
            facade_detail::StoreHook hook = [this, u](std::filesystem::path temporary,
                                                      std::filesystem::path final) {
                stored[u] = {std::move(temporary), std::move(final)};
            };
            facade_detail::StoreHook* const outer =
                std::exchange(facade_detail::currentStore, &hook);
            Notify(mailStart, u);
            facade_detail::currentStore = outer;
        }
        void OnMailReceived(ISmtpUser* u, SmtpActions& action) override {
            std::shared_ptr<facade_detail::PendingState> later;
            if (mailReceived) {
                const bool done = Guarded([&] {
                    User user(u);
                    Message message = user.message();
                    const Verdict verdict = mailReceived(user, message);
                    later = verdict.pending_state();
                    Apply(user, verdict, action);
                });
                if (!done) Refuse(u, action);
            }
            auto it = stored.find(u);
            if (it == stored.end()) return;
            const std::filesystem::path temporary = it->second.first;
            const std::filesystem::path final = it->second.second;
            stored.erase(it);
            if (!later) {
                if (!facade_detail::FinishFile(temporary, final, action != Deny)) {
                    Refuse(u, action,
                           u"451 4.3.0 Mailbox temporarily unavailable, try again later");
                }
                return;
            }
            // The file is finished by whoever completes the verdict. One
            // completed already (from another thread) is taken by the
            // component only after this event, on this thread.
            std::unique_lock<std::mutex> hold(later->lock);
            if (!later->completed) {
                later->finish = [temporary, final](bool accepted) {
                    return facade_detail::FinishFile(temporary, final, accepted);
                };
                return;
            }
            const bool accepted = later->accepted;
            hold.unlock();
            if (!accepted) {
                facade_detail::FinishFile(temporary, final, false);
            } else if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, final.c_str(),
                                   RENAME_NOREPLACE) != 0) {
                // Accepted already: the data stays where it is rather than be lost.
                std::cerr << "ovt::Server: " << final << " is taken; the message stays in "
                          << temporary << '\n';
            }
        }
        void Forget(ISmtpUser* u) {
            auto it = stored.find(u);
            if (it == stored.end()) return;
            std::error_code failed;
            std::filesystem::remove(it->second.first, failed);
            stored.erase(it);
        }
        void RemoveStoredFiles() {
            std::error_code failed;
            for (const auto& [user, names] : stored) std::filesystem::remove(names.first, failed);
            stored = {};
        }
    };

    ComPtr<IovtSmtpServer2> server_;
    std::unique_ptr<Sink> sink_;
    std::string bind_;
};

}  // namespace ovt

#pragma pop_macro("move")
