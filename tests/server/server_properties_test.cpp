// The server control's properties, Start and Stop, change notification and
// error reporting.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <barrier>
#include <thread>

#include "errors/control_errors.h"
#include "support/smtp_test_support.h"

namespace ovt::test {
namespace {

// The tests call the server control through its first interface and check three things: the
// returned code, the error object left on the calling thread, and what a real client or
// notification sink then sees. StartServer gives a listening server and its port, while MakeServer
// gives one that is not yet started. TakeError has to follow the failed call directly and on the
// same thread, because reading the error object also removes it. Tests of a failed Start also read
// Activated, so that a failure cannot leave the server marked as running.
constexpr HRESULT kAlreadyStarted = MakeResult(0x800A7530);
// The low word is the error number: 0x7530 is 30000, 0x7531 is 30001 and 0x2740 is 10048.
constexpr HRESULT kInvalidBindIP = MakeResult(0x800A7531);
constexpr HRESULT kAddressInUse = MakeResult(0x800A2740);

// The thread's error object after a failed call: GUID, source, description.
struct ErrorSeen {
    bool present = false;
    GUID guid{};
    std::string source;
    std::string description;
};
// Takes the error object off the thread, so a second call finds nothing until another call fails.
// With no error waiting it returns an empty ErrorSeen whose present is false.
ErrorSeen TakeError() {
    ErrorSeen seen;
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || info == nullptr) return seen;
    seen.present = true;
    info->GetGUID(&seen.guid);
    Bstr source, description;
    info->GetSource(source.put());
    info->GetDescription(description.put());
    seen.source = source.utf8();
    seen.description = description.utf8();
    // GetErrorInfo handed over a reference, which is given back here.
    info->Release();
    return seen;
}

// Records the identifiers it is told of, in order. It lives on the test's stack, so the reference
// count is only kept for checking and never deletes the object; the test must Unadvise before the
// sink goes out of scope.
class PropertySink final : public IPropertyNotifySink {
  public:
    std::vector<DISPID> changed;
    // As COM requires, success adds a reference for the caller and failure sets the result to
    // null.
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IUnknown || riid == IID_IPropertyNotifySink) {
            *object = static_cast<IPropertyNotifySink*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    // There is no delete at zero, since the object was not made with new.
    ULONG Release() override { return --refs; }
    HRESULT OnChanged(DISPID id) override {
        changed.push_back(id);
        return S_OK;
    }
    HRESULT OnRequestEdit(DISPID) override { return S_OK; }
    ULONG refs = 0;
};

TEST(ServerProperties, NewServerHasItsDefaults) {
    ComPtr<IovtSmtpServer> server = MakeServer();
    ASSERT_TRUE(server);
    // These start with values other than the expected defaults, so a getter that wrote nothing
    // would fail. The 1 in activated is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0).
    VARIANT_BOOL activated = 1, addFrom = 0;
    LONG port = 0, timeout = 0;
    SmtpAuthentications auth = AuthInvalid;
    server->get_Activated(&activated);
    server->get_Port(&port);
    server->get_Timeout(&timeout);
    server->get_AddFromLine(&addFrom);
    server->get_Authentication(&auth);
    EXPECT_EQ(activated, VARIANT_FALSE);
    EXPECT_EQ(port, 25);
    EXPECT_EQ(timeout, 120);
    EXPECT_EQ(addFrom, VARIANT_TRUE);
    EXPECT_EQ(auth, AuthNone);
    EXPECT_EQ(Text(server.get(), &IovtSmtpServer::get_BindIP), "");
    EXPECT_EQ(Text(server.get(), &IovtSmtpServer::get_Version), "1.2.0.0");
    // The greeting and the goodbye share one default text.
    const std::string greeting = "Orvanta! COM Smtp server version 1.2.0.0";
    EXPECT_EQ(Text(server.get(), &IovtSmtpServer::get_GreetingMessage), greeting);
    EXPECT_EQ(Text(server.get(), &IovtSmtpServer::get_GoodbyeMessage), greeting);
    char host[1024] = {};
    // One byte is held back because gethostname need not end a name it cuts short; the array's
    // zeros then end it.
    gethostname(host, sizeof(host) - 1);
    EXPECT_EQ(Text(server.get(), &IovtSmtpServer::get_MyHostname), host);
    ComPtr<ISmtpUsers> users;
    ASSERT_EQ(server->get_Users(users.put()), S_OK);
    SHORT count = -1;
    users->get_Count(&count);
    EXPECT_EQ(count, 0);
}

// The write returns S_OK although it is ignored, so a caller that sets Version does not fail.
TEST(ServerProperties, VersionWriteSucceedsAndChangesNothing) {
    ComPtr<IovtSmtpServer> server = MakeServer();
    EXPECT_EQ(server->put_Version(Bstr(u"9.9").get()), S_OK);
    EXPECT_EQ(Text(server.get(), &IovtSmtpServer::get_Version), "1.2.0.0");
}

TEST(ServerProperties, AboutShowsTheHostsMessageBoxAndSucceedsWithoutOne) {
    ComPtr<IovtSmtpServer> server = MakeServer();
    EXPECT_EQ(server->About(), S_OK) << "nothing to show it with";
    std::u16string shown;
    // The lambda captures nothing and gets the string through the context pointer.
    SetMessageBoxHandler([](void* context, const char16_t* text,
                            const char16_t*) { *static_cast<std::u16string*>(context) = text; },
                         &shown);
    EXPECT_EQ(server->About(), S_OK);
    // The handler points at a local string, so it is removed before that string goes away.
    SetMessageBoxHandler(nullptr, nullptr);
    EXPECT_NE(WideToNarrow(shown).find("1.2.0.0"), std::string::npos);
}

// The second Start must fail without touching the listener that is already there, which the client
// then confirms.
TEST(ServerStart, SecondStartFailsAndFirstListenerStillAccepts) {
    LONG port = 0;
    ComPtr<IovtSmtpServer> server = StartServer(&port);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->Start(), kAlreadyStarted);
    ErrorSeen e = TakeError();
    EXPECT_TRUE(e.present);
    EXPECT_EQ(e.description, "Server already started. Use Stop first.");

    Client client(port);
    ASSERT_TRUE(client.connected());
    // The server puts "220 " before the greeting text and " ready." after it.
    EXPECT_EQ(client.ReadReply(), "220 Orvanta! COM Smtp server version 1.2.0.0 ready.\r\n");
}

// Only the two properties that say where the server listens are refused while it runs.
TEST(ServerStart, PortAndBindIPAreRefusedWhileStartedOthersAreStored) {
    LONG port = 0;
    ComPtr<IovtSmtpServer> server = StartServer(&port);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->put_Port(port + 1), kAlreadyStarted);
    EXPECT_EQ(TakeError().description, "Server already started. Use Stop first.");
    EXPECT_EQ(server->put_BindIP(Bstr(u"0.0.0.0").get()), kAlreadyStarted);
    // A refused write must also leave the old value in place.
    LONG now = 0;
    server->get_Port(&now);
    EXPECT_EQ(now, port);
    EXPECT_EQ(Text(server.get(), &IovtSmtpServer::get_BindIP), "127.0.0.1");

    EXPECT_EQ(server->put_Timeout(7), S_OK);
    EXPECT_EQ(server->put_GreetingMessage(Bstr(u"hi").get()), S_OK);
    EXPECT_EQ(server->put_GoodbyeMessage(Bstr(u"bye").get()), S_OK);
    EXPECT_EQ(server->put_MyHostname(Bstr(u"mail").get()), S_OK);
    EXPECT_EQ(server->put_MyIP(Bstr(u"10.1.2.3").get()), S_OK);
    EXPECT_EQ(server->put_AddFromLine(VARIANT_FALSE), S_OK);
    EXPECT_EQ(server->put_Authentication(AuthAny), S_OK);
    // The new greeting is used for the next client.
    Client client(port);
    EXPECT_EQ(client.ReadReply(), "220 hi ready.\r\n");
}

TEST(ServerStart, InvalidBindIPFailsWith30001) {
    // Three kinds of bad address: a part above 255, the broadcast address, which is well formed
    // but cannot serve here, and text that is no address at all.
    for (const char16_t* address : {u"10.0.0.300", u"255.255.255.255", u"not-an-address"}) {
        ComPtr<IovtSmtpServer> server = MakeServer();
        server->put_BindIP(Bstr(address).get());
        // A free port makes sure that the address is the only reason to fail.
        server->put_Port(FreePort());
        EXPECT_EQ(server->Start(), kInvalidBindIP);
        ErrorSeen e = TakeError();
        EXPECT_EQ(e.description, "An invalid argument was supplied in BindIP property.");
        EXPECT_EQ(e.source, "Orvanta.ovtSmtpServer.1");
        EXPECT_TRUE(e.guid == CLSID_ovtSmtpServer);
        VARIANT_BOOL activated = 1;
        server->get_Activated(&activated);
        EXPECT_EQ(activated, VARIANT_FALSE);
    }
}

TEST(ServerStart, PortInUseFailsWithTheSocketErrorUntilItIsFree) {
    // Another socket listens on the port.
    int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The port stays 0, so the system picks a free one, and getsockname below tells which.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::listen(other, 1);
    socklen_t n = sizeof(a);
    ::getsockname(other, reinterpret_cast<sockaddr*>(&a), &n);
    const LONG port = ntohs(a.sin_port);

    ComPtr<IovtSmtpServer> server = MakeServer();
    server->put_BindIP(Bstr(u"127.0.0.1").get());
    server->put_Port(port);
    EXPECT_EQ(server->Start(), kAddressInUse);
    EXPECT_EQ(TakeError().description, "Could not bind socket.");
    VARIANT_BOOL activated = 1;
    server->get_Activated(&activated);
    EXPECT_EQ(activated, VARIANT_FALSE);

    ::close(other);
    // The same object starts once the port is free, so the failed attempt left nothing behind that
    // stands in the way.
    EXPECT_EQ(server->Start(), S_OK);
    server->get_Activated(&activated);
    EXPECT_EQ(activated, VARIANT_TRUE);
}

// A connection the server closed can linger on its port in TIME_WAIT. Start must be able to bind
// there again at once, or a quick restart would fail.
TEST(ServerStart, StopThenStartOnTheSamePortRightAfterAClientWasConnected) {
    LONG port = 0;
    ComPtr<IovtSmtpServer> server = StartServer(&port);
    ASSERT_TRUE(server);
    {
        Client client(port);
        client.ReadReply();
        EXPECT_EQ(client.Command("QUIT").substr(0, 4), "221 ");
        // Waits for the server to close first, since the lingering state stays with the side that
        // does so.
        client.WaitClosed();
    }
    EXPECT_EQ(server->Stop(), S_OK);
    EXPECT_EQ(server->Start(), S_OK);
    Client again(port);
    EXPECT_EQ(again.ReadReply().substr(0, 4), "220 ");
}

// The collection is fetched before Stop and then read again: it shows the current users, not a
// copy from the time it was fetched.
TEST(ServerStart, StopOnANeverStartedServerSucceedsAndEmptiesUsers) {
    ComPtr<IovtSmtpServer> server = MakeServer();
    EXPECT_EQ(server->Stop(), S_OK);
    LONG port = 0;
    ComPtr<IovtSmtpServer> started = StartServer(&port);
    Client client(port);
    client.ReadReply();
    ComPtr<ISmtpUsers> users;
    started->get_Users(users.put());
    SHORT count = 0;
    users->get_Count(&count);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(started->Stop(), S_OK);
    users->get_Count(&count);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(client.WaitClosed());  // the last reference went: the connection closed
}

// Each write is checked against the exact list of notifications, so a missing one, a double one
// and a wrong identifier all fail.
TEST(ServerNotifications, OneOnChangedPerStoredWriteAndNoneOtherwise) {
    ComPtr<IovtSmtpServer> server = MakeServer();
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(server.As(IID_IConnectionPointContainer, &container), S_OK);
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(IID_IPropertyNotifySink, point.put()), S_OK);
    PropertySink sink;
    DWORD cookie = 0;
    // The connection point now holds a reference to the sink, which the count must show as
    // returned at the end.
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);

    struct Case {
        const char* name;
        std::function<HRESULT()> write;
        std::vector<DISPID> expected;
    };
    Bstr text(u"x");
    // The last two succeed without a notification. Authentication is written with a new value all
    // the same, and Version ignores what it is given.
    const std::vector<Case> cases = {
        {"BindIP", [&] { return server->put_BindIP(text.get()); }, {1}},
        {"GoodbyeMessage", [&] { return server->put_GoodbyeMessage(text.get()); }, {2}},
        {"GreetingMessage", [&] { return server->put_GreetingMessage(text.get()); }, {3}},
        {"Port", [&] { return server->put_Port(2525); }, {4}},
        {"Timeout", [&] { return server->put_Timeout(30); }, {5}},
        {"MyHostname", [&] { return server->put_MyHostname(text.get()); }, {6}},
        {"MyIP", [&] { return server->put_MyIP(text.get()); }, {7}},
        {"AddFromLine", [&] { return server->put_AddFromLine(VARIANT_FALSE); }, {12}},
        {"Authentication", [&] { return server->put_Authentication(AuthLogin); }, {}},
        {"Version", [&] { return server->put_Version(text.get()); }, {}},
    };
    for (const Case& c : cases) {
        // Emptied so that each comparison sees only its own write.
        sink.changed.clear();
        EXPECT_EQ(c.write(), S_OK) << c.name;
        EXPECT_EQ(sink.changed, c.expected) << c.name;
    }
    // A refused write sends nothing.
    LONG port = 0;
    // Port is refused only while started, so this part needs a second, running server.
    ComPtr<IovtSmtpServer> started = StartServer(&port);
    ComPtr<IConnectionPointContainer> c2;
    started.As(IID_IConnectionPointContainer, &c2);
    ComPtr<IConnectionPoint> p2;
    c2->FindConnectionPoint(IID_IPropertyNotifySink, p2.put());
    PropertySink refusedSink;
    DWORD cookie2 = 0;
    p2->Advise(&refusedSink, &cookie2);
    EXPECT_EQ(started->put_Port(1), kAlreadyStarted);
    EXPECT_TRUE(refusedSink.changed.empty());
    // The sink is declared after the server and so is destroyed before it; left connected, the
    // server would keep a pointer to a dead object.
    p2->Unadvise(cookie2);
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    // Zero means that each reference taken since Advise was released.
    EXPECT_EQ(sink.refs, 0u);
}

TEST(ServerStart, TwoThreadsStartingOnOnePortAtOnceLeaveExactlyOneStarted) {
    // Both sockets may bind the port (SO_REUSEADDR) while neither listens yet;
    // the loser must learn it from listen and fail, not report a server that
    // never accepts.
    constexpr int kRounds = 100;
    // Which thread wins, and whether they collide in bind or in listen, depends on timing, so one
    // round would prove little.
    for (int round = 0; round < kRounds; ++round) {
        const LONG port = FreePort();
        // The first barrier lets both threads call Start at nearly the same moment; the second
        // keeps either from stopping before both have tried.
        std::barrier ready(2);
        std::barrier stop(2);
        // Each thread writes only its own element, and they are read after join, so no lock is
        // needed.
        HRESULT results[2] = {E_FAIL, E_FAIL};
        VARIANT_BOOL activated[2] = {1, 1};
        auto run = [&](int i) {
            ComPtr<IovtSmtpServer> server = MakeServer();
            server->put_BindIP(Bstr(u"127.0.0.1").get());
            server->put_Port(port);
            ready.arrive_and_wait();
            results[i] = server->Start();
            server->get_Activated(&activated[i]);
            stop.arrive_and_wait();  // the winner keeps the port until both have tried
            server->Stop();
        };
        std::thread other(run, 1);
        run(0);
        other.join();
        // The two comparisons add up to the number of servers that started. 2 would mean both
        // claim the port, 0 that they shut each other out.
        ASSERT_EQ((results[0] == S_OK) + (results[1] == S_OK), 1)
            << "round " << round << ": " << std::hex << results[0] << " " << results[1];
        const int loser = results[0] == S_OK ? 1 : 0;
        // The loser must report the port as taken, whichever step it failed in.
        ASSERT_EQ(results[loser], kAddressInUse) << "round " << round;
        EXPECT_EQ(activated[loser], VARIANT_FALSE);
        EXPECT_EQ(activated[1 - loser], VARIANT_TRUE);
    }
}

TEST(ServerErrors, ErrorObjectNamesTheServerClassAndItsProgId) {
    LONG port = 0;
    ComPtr<IovtSmtpServer> server = StartServer(&port);
    ASSERT_EQ(server->Start(), kAlreadyStarted);
    ErrorSeen e = TakeError();
    ASSERT_TRUE(e.present);
    EXPECT_TRUE(e.guid == CLSID_ovtSmtpServer);
    EXPECT_EQ(e.source, "Orvanta.ovtSmtpServer.1");
    EXPECT_EQ(e.description, "Server already started. Use Stop first.");
    EXPECT_FALSE(TakeError().present) << "GetErrorInfo hands the error over once";

    ComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(server.As(IID_ISupportErrorInfo, &support), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IovtSmtpServer), S_OK);
    // S_FALSE means that a failure of this interface leaves no error object to read; here only the
    // server's own interface is answered with S_OK.
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_ISmtpUser), S_FALSE);
}

// ReportError returns the code and also leaves the text as the thread's error object. 30002 is
// 0x7532, which under the upper half 0x800A gives 0x800A7532.
TEST(ServerErrors, ReportErrorCombinesTheCodeWithTheControlFacility) {
    EXPECT_EQ(errors::ReportError(30002, "Cannot open file specified in Filename property"),
              MakeResult(0x800A7532));
    EXPECT_EQ(errors::ReportError(10048, "Could not bind socket."), kAddressInUse);
    // Two errors were reported without a read in between, and the later one is what remains.
    EXPECT_EQ(TakeError().description, "Could not bind socket.");
}

}  // namespace
}  // namespace ovt::test
