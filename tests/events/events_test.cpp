// The server's events as a host sees them: the presets when nobody answers,
// delivery to several sinks in slot order with shared by-reference answers,
// sinks coming and going during a raise, the argument layout, the
// connection point itself, and the guard around a server released in an event.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "auth/base64.h"
#include "events/event_raise.h"
#include "server/smtp_server.h"
#include "support/smtp_test_support.h"

namespace ovt::test {
namespace {

// The buffer starts out zeroed and is returned as a C string, so the encoded text has to fit in
// 1024 characters with its end mark. The input is a view with a length and may hold zero bytes.
std::string B64(std::string_view bytes) {
    char out[1024] = {};
    auth::Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out,
                       sizeof(out));
    return out;
}

// The length of 10 counts both zero bytes: 1 + 4 + 1 + 4. Without it the string would end at the
// first zero and be empty. In AUTH PLAIN the part before the first zero, empty here, is the
// authorization identity.
const std::string kPlainUserPass = B64(std::string("\0user\0pass", 10));

// A started server that accepts AUTH and does not demand it for MAIL.
struct Started {
    // Has to be declared before server: members are initialized in this order, and StartServer
    // writes the port through the pointer. The other way round, the 0 would overwrite it.
    LONG port = 0;
    ComPtr<IovtSmtpServer> server = StartServer(&port);
    Started() { server->put_Authentication(AuthNone); }
};

TEST(Events, WithoutASinkThePresetsStand) {
    Started s;
    ASSERT_TRUE(s.server);
    Client c(s.port);
    EXPECT_EQ(c.ReadReply().substr(0, 4), "220 ") << "Connecting allowed";
    EXPECT_EQ(c.Command("HELO client").substr(0, 4), "250 ");
    EXPECT_EQ(c.Command("NOOP"), "250 OK\r\n") << "Command left as it came";
    EXPECT_EQ(c.Command("AUTH PLAIN " + kPlainUserPass), "535 Authentication failed\r\n");
    EXPECT_EQ(c.Command("VRFY someone"), "550 user unknown\r\n");
    EXPECT_EQ(c.Command("EXPN list"), "550 user unknown\r\n");
    EXPECT_EQ(c.Command("MAIL FROM:<a@b>"), "250 <a@b>... sender ok\r\n");
    EXPECT_EQ(c.Command("RCPT TO:<c@d>"), "250 <c@d>... recipient ok\r\n");
    EXPECT_EQ(c.Command("DATA").substr(0, 4), "354 ");
    // The text brings its own line break so that the dot stands alone on its line and ends the
    // message.
    EXPECT_EQ(c.Command("body\r\n."), "250 message accepted for delivery\r\n");
}

// Both sinks get the same address and action variables, one after the other. In the first case
// Deny is overwritten by Allow, and the address rewritten to "<x@y>" shows up in the second sink,
// in the reply and in the stored message. In the second case Allow is overwritten by Deny: the
// reply refuses "<a@b>" and no sender is stored.
TEST(Events, SinksShareTheByReferenceAnswersInSlotOrder) {
    struct Case {
        const char* what;
        SmtpActions first, second;
        const char* rewrite;  // by the first sink; null: none
        const char* reply;
        const char* stored;
    };
    const Case cases[] = {
        {"the last writer's Allow wins", Deny, Allow, "<x@y>", "250 <x@y>... sender ok\r\n",
         "<x@y>"},
        {"the last writer's Deny wins", Allow, Deny, nullptr,
         "451 cannot receive mail from <a@b>\r\n", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Started s;
        Recorder first, second;
        std::vector<std::string> order;
        std::string secondSaw;
        first.mailFrom = [&](ISmtpUser*, BSTR& address, SmtpActions& action) {
            order.push_back("first");
            action = k.first;
            if (k.rewrite != nullptr) SetText(address, k.rewrite);
        };
        second.mailFrom = [&](ISmtpUser*, BSTR& address, SmtpActions& action) {
            order.push_back("second");
            secondSaw = ToUtf8(address);
            action = k.second;
        };
        ComPtr<ISmtpUser> user;
        // Keeps a reference to the session's user beyond the event, so that the message can be
        // read after the reply.
        first.connected = [&](ISmtpUser* u, SmtpActions&) { user = ComPtr<ISmtpUser>(u); };
        ASSERT_EQ(first.Attach(s.server.get()), S_OK);
        ASSERT_EQ(second.Attach(s.server.get()), S_OK);

        Client c(s.port);
        c.ReadReply();
        c.Command("HELO client");
        EXPECT_EQ(c.Command("MAIL FROM:<a@b>"), k.reply);
        EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
        // What the second sink saw tells a shared variable from a copy: a copy would still read
        // "<a@b>" after the rewrite.
        EXPECT_EQ(secondSaw, k.rewrite != nullptr ? k.rewrite : "<a@b>");
        ComPtr<ISmtpMessage> message;
        ASSERT_TRUE(user);
        user->get_Message(message.put());
        EXPECT_EQ(Text(message.get(), &ISmtpMessage::get_MailFrom), k.stored);
    }
}

TEST(Events, ASinkDetachedDuringARaiseBeforeItsTurnMissesIt) {
    Started s;
    Recorder first, second;
    first.command = [&](ISmtpUser*, BSTR& line) {
        // Runs in the first sink's turn, while the second is still waiting for the same Command
        // event.
        if (ToUtf8(line) == "NOOP") second.Detach();
    };
    ASSERT_EQ(first.Attach(s.server.get()), S_OK);
    ASSERT_EQ(second.Attach(s.server.get()), S_OK);
    Client c(s.port);
    c.ReadReply();
    EXPECT_EQ(c.Command("NOOP"), "250 OK\r\n");
    EXPECT_EQ(c.Command("HELP").substr(0, 4), "214-");
    EXPECT_TRUE(second.Has("Connected")) << "it was attached until then";
    EXPECT_FALSE(second.Has("Command"));
    // NOOP and HELP each raise Command, so the remaining sink counts two and the detached one
    // none.
    EXPECT_EQ(first.CountOf("Command"), 2u);
}

// A raise reads the number of slots once, at its start. Here first has slot 0 and gone leaves slot
// 1 empty, so the count is 2. During NOOP one sink takes the free slot 1 and is still reached; the
// other goes into a new slot past the count and has to wait for the next raise.
TEST(Events, ASinkAttachedDuringARaiseGetsItOnlyInASlotWithinTheCount) {
    Started s;
    Recorder first, gone, intoFreeSlot, intoNewSlot;
    ASSERT_EQ(first.Attach(s.server.get()), S_OK);
    ASSERT_EQ(gone.Attach(s.server.get()), S_OK);
    gone.Detach();  // its slot stays, empty, within the count
    first.command = [&](ISmtpUser*, BSTR& line) {
        // Attaches on NOOP alone; the later RSET also raises Command and would attach both sinks
        // again.
        if (ToUtf8(line) != "NOOP") return;
        ASSERT_EQ(intoFreeSlot.Attach(s.server.get()), S_OK);
        ASSERT_EQ(intoNewSlot.Attach(s.server.get()), S_OK);
    };
    Client c(s.port);
    c.ReadReply();
    EXPECT_EQ(c.Command("NOOP"), "250 OK\r\n");
    // The exact list also shows that events from before the attachment, such as Connected, are not
    // delivered late.
    EXPECT_EQ(intoFreeSlot.events, (std::vector<std::string>{"Command NOOP"}));
    EXPECT_TRUE(intoNewSlot.events.empty()) << "past the count read at the start of the raise";
    c.Command("RSET");
    // RSET raises two events, Command first and then MailReset, and the new slot is within the
    // count for both.
    EXPECT_EQ(intoNewSlot.events, (std::vector<std::string>{"Command RSET", "MailReset"}));
    EXPECT_TRUE(gone.events.empty());
}

TEST(Events, ByValueTextsAreFreshCopiesForEverySink) {
    Started s;
    Recorder first, second;
    // Overwrites the characters in place and keeps the length, as a careless host might do with a
    // string it was only lent.
    auto scribble = [](BSTR text) {
        for (UINT i = 0; i < SysStringLen(text); ++i) text[i] = u'#';
    };
    std::vector<std::string> secondSaw;
    first.authenticate = [&](ISmtpUser*, BSTR name, BSTR password, SmtpAuthentications,
                             SmtpActions& action) {
        scribble(name);
        scribble(password);
        action = Allow;
    };
    // Leaves the action alone, so the Allow set by the first sink stands and the login succeeds.
    second.authenticate = [&](ISmtpUser*, BSTR name, BSTR password, SmtpAuthentications,
                              SmtpActions&) {
        secondSaw.push_back(ToUtf8(name));
        secondSaw.push_back(ToUtf8(password));
    };
    first.verifyAddress = [&](ISmtpUser*, BSTR address, VARIANT&) { scribble(address); };
    // Sends the address it received back as the response, so the VRFY reply shows the client side
    // of the same check: "250 postmaster" and not a row of '#'.
    second.verifyAddress = [&](ISmtpUser*, BSTR address, VARIANT& response) {
        secondSaw.push_back(ToUtf8(address));
        SetResponse(response, ToUtf8(address));
    };
    ComPtr<ISmtpUser> user;
    first.connected = [&](ISmtpUser* u, SmtpActions&) { user = ComPtr<ISmtpUser>(u); };
    ASSERT_EQ(first.Attach(s.server.get()), S_OK);
    ASSERT_EQ(second.Attach(s.server.get()), S_OK);

    Client c(s.port);
    c.ReadReply();
    c.Command("HELO client");
    EXPECT_EQ(c.Command("AUTH PLAIN " + kPlainUserPass), "235 Authentication successful\r\n");
    EXPECT_EQ(c.Command("VRFY postmaster"), "250 postmaster\r\n");
    EXPECT_EQ(secondSaw, (std::vector<std::string>{"user", "pass", "postmaster"}));
    ASSERT_TRUE(user);
    // The server's own copy must be untouched as well: the name and password kept for the user are
    // the ones the client sent.
    EXPECT_EQ(Text(user.get(), &ISmtpUser::get_Username), "user");
    EXPECT_EQ(Text(user.get(), &ISmtpUser::get_Password), "pass");
}

TEST(Events, ExpandAddressIsNeverRaised) {
    Started s;
    Recorder r;
    r.verifyAddress = [](ISmtpUser*, BSTR, VARIANT& response) { SetResponse(response, "a@b"); };
    ASSERT_EQ(r.Attach(s.server.get()), S_OK);
    Client c(s.port);
    c.ReadReply();
    // The lines include a lower-case verb without an argument, a longer word that starts like EXPN
    // and an argument of two words. Four of the six have to end in VerifyAddress.
    for (const char* line : {"EXPN list", "expn", "VRFY x", "EXPAND list", "HELO c", "EXPN a b"}) {
        c.Command(line);
    }
    EXPECT_FALSE(r.Has("ExpandAddress"));
    EXPECT_EQ(r.CountOf("VerifyAddress"), 4u) << "EXPN asks through VerifyAddress";
}

// A late-bound sink that keeps the shape of every call it receives.
class ShapeSink final : public IDispatch {
  public:
    struct Call {
        DISPID id;
        std::vector<VARTYPE> types;  // in declared order
        bool hasResult;
        bool plainCall;  // IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, no names
    };
    std::vector<Call> calls;

    // Answers to the event interface with its IDispatch pointer, because a dispatch interface is
    // called through IDispatch::Invoke. Without that identifier Advise would refuse the object, as
    // it does NotASink.
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID__IovtSmtpServerEvents) {
            *object = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The count is only kept, never acted on: the tests place this object on the stack, so Release
    // must not delete it. Tests read refs to find references that were not given back.
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID riid, LCID locale, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO*, UINT*) override {
        Call call{id,
                  {},
                  result != nullptr,
                  riid == IID_NULL && locale == LOCALE_USER_DEFAULT && flags == DISPATCH_METHOD &&
                      params->cNamedArgs == 0 && params->rgdispidNamedArgs == nullptr};
        // COM passes arguments in reverse, so walking down from the last element restores the
        // declared order. For Authenticate with its five arguments, rgvarg[4] is the user and
        // rgvarg[0] the action.
        for (UINT i = params->cArgs; i > 0; --i) call.types.push_back(params->rgvarg[i - 1].vt);
        calls.push_back(std::move(call));
        // Answers so that the session goes everywhere: AUTH succeeds.
        if (id == DISPID_Authenticate) *params->rgvarg[0].plVal = Allow;
        return DISP_E_MEMBERNOTFOUND;  // a refusing sink stops nothing
    }
    ULONG refs = 0;
};

TEST(Events, EveryEventArrivesInItsDeclaredShape) {
    ShapeSink sink;  // outlives the server that holds it
    Started s;
    ComPtr<IConnectionPointContainer> container;
    // Goes through the COM interfaces directly instead of a Recorder, so that the raw Invoke
    // arguments can be seen.
    ASSERT_EQ(s.server.As(IID_IConnectionPointContainer, &container), S_OK);
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(DIID__IovtSmtpServerEvents, point.put()), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
    TempDir dir;
    {
        Client c(s.port);
        c.ReadReply();
        PumpUntil([&] { return sink.calls.size() >= 3; });
        // Each command is there for the events it raises: AUTH for Authenticate, VRFY for
        // VerifyAddress, the mail commands for MailFrom to MailReceived, RSET for MailReset and
        // QUIT for Disconnected.
        c.Command("HELO client");
        c.Command("AUTH PLAIN " + kPlainUserPass);
        c.Command("VRFY x");
        c.Command("MAIL FROM:<a@b>");
        c.Command("RCPT TO:<c@d>");
        c.Command("DATA");
        c.Command("body\r\n.");
        c.Command("RSET");
        c.Command("QUIT");
        c.WaitClosed();
    }
    // Must come before the check of refs at the end, since the connection point holds a reference
    // of its own until then.
    ASSERT_EQ(point->Unadvise(cookie), S_OK);

    constexpr VARTYPE D = VT_DISPATCH, I4 = VT_I4, B = VT_BSTR;
    constexpr VARTYPE RefI4 = VT_BYREF | VT_I4, RefB = VT_BYREF | VT_BSTR,
                      RefV = VT_BYREF | VT_VARIANT;
    struct Shape {
        DISPID id;
        std::vector<VARTYPE> types;
        bool hasResult;
    };
    // Expected argument types in declared order, and whether the caller passes a place for a
    // result. Authenticate is the one entry without it. By-reference types mark what a sink may
    // change: the line in Command is RefB, while the name and password in Authenticate are plain
    // B.
    const Shape shapes[] = {
        {DISPID_Connecting, {D, RefI4}, true},
        {DISPID_Connected, {D, RefI4}, true},
        {DISPID_StateChange, {D, I4, I4}, true},
        {DISPID_Command, {D, RefB}, true},
        {DISPID_Authenticate, {D, B, B, I4, RefI4}, false},
        {DISPID_VerifyAddress, {D, B, RefV}, true},
        {DISPID_MailFrom, {D, RefB, RefI4}, true},
        {DISPID_MailTo, {D, RefB, RefI4}, true},
        {DISPID_MailStart, {D}, true},
        {DISPID_MailReceived, {D, RefI4}, true},
        {DISPID_MailReset, {D}, true},
        {DISPID_Disconnected, {D}, true},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.id);
        bool seen = false;
        // An event may arrive several times, as StateChange can, and each arrival must have the
        // same shape; seen then catches an event that did not arrive at all.
        for (const ShapeSink::Call& call : sink.calls) {
            if (call.id != shape.id) continue;
            seen = true;
            EXPECT_EQ(call.types, shape.types);
            EXPECT_EQ(call.hasResult, shape.hasResult);
            EXPECT_TRUE(call.plainCall);
        }
        EXPECT_TRUE(seen);
    }
    for (const ShapeSink::Call& call : sink.calls) EXPECT_NE(call.id, DISPID_ExpandAddress);
    EXPECT_EQ(sink.refs, 0u) << "every reference taken for a call was given back";
}

// An object that is no event sink.
class NotASink final : public IDispatch {
  public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IUnknown || riid == IID_IDispatch) {
            *object = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    ULONG refs = 0;
};

// The references a sink holds on itself, read without changing them.
ULONG RefsOf(IUnknown* object) {
    object->AddRef();
    return object->Release();
}

// Collects the live connections in the order the enumerator gives them. The returned pUnk pointers
// carry no reference, so they are good for comparing only while the sinks exist.
std::vector<CONNECTDATA> Connections(IConnectionPoint* point) {
    ComPtr<IEnumConnections> e;
    EXPECT_EQ(point->EnumConnections(e.put()), S_OK);
    std::vector<CONNECTDATA> out;
    CONNECTDATA item{};
    ULONG fetched = 0;
    while (e->Next(1, &item, &fetched) == S_OK && fetched == 1) {
        out.push_back(item);
        // Next hands over a reference with each item; keeping it would spoil the counts checked
        // with RefsOf.
        item.pUnk->Release();
    }
    return out;
}

TEST(Events, TheConnectionPointAdvisesUnadvisesAndEnumerates) {
    ShapeSink a, b;  // outlive the server that holds them
    NotASink stranger;
    ComPtr<IovtSmtpServer> server = MakeServer();
    ASSERT_TRUE(server);
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(server.As(IID_IConnectionPointContainer, &container), S_OK);
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(DIID__IovtSmtpServerEvents, point.put()), S_OK);
    IID iid{};
    ASSERT_EQ(point->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, DIID__IovtSmtpServerEvents);
    ComPtr<IConnectionPointContainer> back;
    ASSERT_EQ(point->GetConnectionPointContainer(back.put()), S_OK);
    // The point must lead back to the very container it came from, compared by pointer.
    EXPECT_EQ(back.get(), container.get());

    DWORD ca = 0, cb = 0;
    ASSERT_EQ(point->Advise(&a, &ca), S_OK);
    ASSERT_EQ(point->Advise(&b, &cb), S_OK);
    // Zero has to stay free to mean "no connection": a refused Advise gives it back, and Unadvise
    // must reject it.
    EXPECT_NE(ca, 0u);
    EXPECT_NE(cb, 0u);
    EXPECT_NE(ca, cb);
    EXPECT_EQ(RefsOf(&a), 1u) << "the point holds the sink";
    std::vector<CONNECTDATA> listed = Connections(point.get());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].pUnk, static_cast<IUnknown*>(&a));
    EXPECT_EQ(listed[0].dwCookie, ca);
    EXPECT_EQ(listed[1].pUnk, static_cast<IUnknown*>(&b));
    EXPECT_EQ(listed[1].dwCookie, cb);

    EXPECT_EQ(point->Unadvise(ca), S_OK);
    EXPECT_EQ(RefsOf(&a), 0u);
    // Tries the cookie just given back, zero and a number Advise did not return here. None may
    // disturb the sink that is still connected.
    for (const DWORD cookie : {ca, DWORD{0}, DWORD{12345}}) {
        EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION) << cookie;
    }
    listed = Connections(point.get());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].dwCookie, cb);

    // Starts at a value other than zero, so that the check below shows the failed Advise clearing
    // it.
    DWORD cookie = 77;
    EXPECT_EQ(point->Advise(&stranger, &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(stranger.refs, 0u) << "nothing of it is kept";
    EXPECT_EQ(Connections(point.get()).size(), 1u);

    EXPECT_EQ(point->Unadvise(cb), S_OK);
    EXPECT_TRUE(Connections(point.get()).empty());
    EXPECT_EQ(RefsOf(&b), 0u);
}

// The guarded raise, straight on a server object: a host that lets go of the
// server inside the event gets it destroyed only after every sink was called,
// and the raise answers false.
TEST(Events, TheGuardedRaiseTellsWhetherTheServerSurvived) {
    for (const bool releaseInside : {false, true}) {
        SCOPED_TRACE(releaseInside ? "released inside" : "kept");
        Recorder first, second;  // outlive the server, which releases them
        ComPtr<IovtSmtpServer> host = MakeServer();
        ASSERT_TRUE(host);
        // A plain pointer without a reference. host must stay the only outside holder, or Reset
        // inside the event would not let the server go.
        auto* server = static_cast<server::SmtpServer*>(host.get());
        ComPtr<ISmtpUser> user;
        // The event needs a user to pass along; this one is created on its own, without a
        // connection.
        ASSERT_EQ(CoCreateInstance(CLSID_SmtpUser, nullptr, CLSCTX_INPROC_SERVER, IID_ISmtpUser,
                                   user.put_void()),
                  S_OK);
        ASSERT_EQ(first.AttachWithoutHold(host.get()), S_OK);
        ASSERT_EQ(second.AttachWithoutHold(host.get()), S_OK);
        // Drops the last outside reference in the first sink's turn, so the second sink is called
        // while only the raise keeps the server alive.
        first.mailReset = [&](ISmtpUser*) {
            if (releaseInside) host.Reset();
        };
        bool serverUsable = false;
        second.mailReset = [&](ISmtpUser*) {
            // The guard's own reference keeps the server whole during the event.
            ComPtr<IConnectionPointContainer> container;
            serverUsable = SUCCEEDED(
                server->QueryInterface(IID_IConnectionPointContainer, container.put_void()));
        };
        // Taken before the raise because it is used again after the server is gone, when server
        // may no longer be touched.
        const events::EventSource source = server->event_source();
        EXPECT_EQ(events::RaiseMailReset(source, user.get()), !releaseInside);
        EXPECT_EQ(first.CountOf("MailReset"), 1u);
        EXPECT_EQ(second.CountOf("MailReset"), 1u);
        EXPECT_TRUE(serverUsable);
        EXPECT_EQ(static_cast<bool>(host), !releaseInside);
        if (releaseInside) {
            // The source has to notice by itself that its server no longer exists: it answers
            // false, and the count of the first sink stays at 1.
            EXPECT_FALSE(events::RaiseMailReset(source, user.get()))
                << "a raise on a destroyed server delivers nothing";
            EXPECT_EQ(first.CountOf("MailReset"), 1u);
        }
    }
}

// A host that lets go of the server inside any event: the connection goes,
// nothing further of the same read is answered, and nothing destroyed is
// touched (the sanitizer build checks the latter).
TEST(Events, ServerReleasedInsideEachEvent) {
    struct Case {
        const char* event;
        const char* script;      // sent in one write; its last line must stay unanswered
        const char* firstReply;  // the start of what comes before the close; "" for nothing
    };
    // Where a script ends in HELP, that line is the probe: its reply would start with 214, so
    // finding 214 means the server went on after its release. "220 " is the greeting, sent before
    // the event in question; the first two cases release the server too early to expect it.
    const Case cases[] = {
        {"Connecting", "", ""},
        {"Connected", "", ""},
        {"StateChange", "HELP\r\n", "220 "},
        {"Authenticate", "HELO c\r\nAUTH PLAIN " /* + credentials */, "220 "},
        {"VerifyAddress", "HELO c\r\nVRFY x\r\nHELP\r\n", "220 "},
        {"MailTo", "HELO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nHELP\r\n", "220 "},
        {"MailReset", "HELO c\r\nRSET\r\nHELP\r\n", "220 "},
        {"Disconnected", "QUIT\r\nHELP\r\n", "220 "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.event);
        Recorder r;  // outlives the server, which releases it
        Started s;
        ASSERT_EQ(r.AttachWithoutHold(s.server.get()), S_OK);
        bool released = false;
        // A handler such as the one for StateChange can run more than once. The flag is set before
        // Reset, so a call that comes in while the server is being destroyed returns at once.
        auto release = [&] {
            if (released) return;
            released = true;
            s.server.Reset();
        };
        // A std::string, so that the comparisons below look at the text and not at pointers.
        const std::string event = k.event;
        if (event == "Connecting") r.connecting = [&](ISmtpUser*, SmtpActions&) { release(); };
        if (event == "Connected") r.connected = [&](ISmtpUser*, SmtpActions&) { release(); };
        if (event == "StateChange") {
            r.stateChange = [&](ISmtpUser*, SmtpUserStates, SmtpUserStates) { release(); };
        }
        if (event == "Authenticate") {
            r.authenticate = [&](ISmtpUser*, BSTR, BSTR, SmtpAuthentications, SmtpActions& a) {
                // Allows the login before letting go, so a server that carried on would answer
                // 235, which is checked for below.
                a = Allow;
                release();
            };
        }
        if (event == "VerifyAddress") {
            r.verifyAddress = [&](ISmtpUser*, BSTR, VARIANT& response) {
                // Gives an answer first, so there would be a reply to send if the session went on
                // after the release.
                SetResponse(response, "x");
                release();
            };
        }
        if (event == "MailTo") r.mailTo = [&](ISmtpUser*, BSTR&, SmtpActions&) { release(); };
        if (event == "MailReset") r.mailReset = [&](ISmtpUser*) { release(); };
        if (event == "Disconnected") r.disconnected = [&](ISmtpUser*) { release(); };

        Client c(s.port);
        std::string script = k.script;
        // The credentials are computed at run time and cannot stand in the table, so the rest of
        // the script, with its HELP line, is added here.
        if (event == "Authenticate") script += kPlainUserPass + "\r\nHELP\r\n";
        if (!script.empty()) {
            // Waits until the session has changed state or the server is already gone, and then
            // sends all lines in one write, so that later lines can be waiting in the same read
            // when the event fires.
            PumpUntil([&] { return r.Has("StateChange") || released; });
            c.Send(script);
        }
        ASSERT_TRUE(PumpUntil([&] { return released; }));
        EXPECT_TRUE(c.WaitClosed()) << "the server went, and with it its users";
        // Reads what arrived before the close. Replies to commands ahead of the releasing one may
        // be in it; the HELP text and the login success may not.
        const std::string seen = c.ReadFor(20);
        EXPECT_EQ(seen.find("214"), std::string::npos) << seen;
        EXPECT_EQ(seen.find("235"), std::string::npos) << seen;
        EXPECT_EQ(seen.substr(0, std::string(k.firstReply).size()), k.firstReply) << seen;
    }
}

}  // namespace
}  // namespace ovt::test
