// Admitting clients: the connection limits, the client's port, small writes
// that leave at once, and listening on IPv6 addresses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "objects/smtp_user.h"
#include "support/session_fixture.h"

namespace ovt::test {
namespace {

// A raw client socket connected from `source` to `target` (either family),
// or -1.
int ConnectRaw(const sockaddr* target, socklen_t length, const sockaddr* source = nullptr) {
    // The family comes from the target, so one function serves IPv4 and IPv6. A `source` must be
    // of the same family, because its length is taken to be the target's.
    const int fd = ::socket(target->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Binding before connect fixes the address the server sees. Whichever call fails, the socket
    // is closed here, so the caller owns a descriptor only when the result is not -1.
    if ((source != nullptr && ::bind(fd, source, length) != 0) ||
        ::connect(fd, target, length) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The socket blocks through connect and stops blocking only from here on, so that recv in
    // ReadLine returns -1 at once instead of holding up the pumping between its tries.
    return fd;
}

sockaddr_in IPv4(const char* text, LONG port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, text, &a.sin_addr);
    // The cast keeps 16 bits, so the port must lie within 0 to 65535. 0 is for an address used as
    // a source: the system then picks the port.
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// What arrives on `fd` until a complete reply line or the end (pumping meanwhile).
std::string ReadLine(int fd) {
    std::string got;
    // Each pass takes at most 512 bytes. A recv of -1, as when nothing has arrived yet, adds
    // nothing and the wait goes on. The result of PumpUntil is not looked at, so callers judge by
    // the text alone.
    PumpUntil([&] {
        char buf[512];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        // recv gives 0 once the server has closed its end. Bytes that came in the same chunk after
        // the first line end are returned with it.
        return n == 0 || got.find("\r\n") != std::string::npos;
    });
    return got;
}

bool HasIPv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // Opening an AF_INET6 socket can succeed where no interface carries ::1, so only a bind to the
    // address, with port 0 for any free one, settles it.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Adds the server's second interface, where the connection limits are set, to the session fixture.
// The base SetUp must run first because the query needs its `server`.
class Admission : public SessionTest {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        ASSERT_EQ(server->QueryInterface(IID_IovtSmtpServer2, server2.put_void()), S_OK);
    }
    ComPtr<IovtSmtpServer2> server2;
    const std::string tooMany = "421 mail.test Too many connections, try again later\r\n";
};

TEST_F(Admission, ClientsBeyondTheLimitAreTurnedAwayBeforeConnecting) {
    // Two places, which `first` and `second` take, so the third client gets the 421 line and is
    // closed.
    server2->put_MaxConnections(2);
    auto first = Connect();
    auto second = Connect();
    Client third(port);
    EXPECT_EQ(third.ReadReply(), tooMany);
    EXPECT_TRUE(third.WaitClosed());
    // Two events for three clients: the third was refused before Connecting was raised, and it is
    // not among the users either.
    EXPECT_EQ(recorder.CountOf("Connecting"), 2u);
    EXPECT_EQ(UserCount(), 2);
    // A place that comes free is taken again.
    first->Command("QUIT");
    // The place is free only once the server has dropped the user, so wait for the count to fall
    // from 2 to 1. Connecting earlier could still meet a full server.
    ASSERT_TRUE(PumpUntil([&] { return UserCount() == 1; }));
    Client fourth(port);
    EXPECT_TRUE(fourth.ReadReply().starts_with("220 "));
}

TEST_F(Admission, ThePerAddressLimitCountsEachClientAddressApart) {
    server2->put_MaxConnectionsPerAddress(1);
    auto first = Connect();
    Client again(port);
    EXPECT_EQ(again.ReadReply(), tooMany);
    // Another loopback address is another client.
    const sockaddr_in target = IPv4("127.0.0.1", port);
    const sockaddr_in source = IPv4("127.0.0.2", 0);
    const int other = ConnectRaw(reinterpret_cast<const sockaddr*>(&target), sizeof target,
                                 reinterpret_cast<const sockaddr*>(&source));
    ASSERT_GE(other, 0);
    EXPECT_TRUE(ReadLine(other).starts_with("220 "));
    ::close(other);
    // The two events belong to `first` and `other`; the refused `again` raised none.
    EXPECT_EQ(recorder.CountOf("Connecting"), 2u);
}

// StopAccepting closes the listener and nothing else: the connected users are
// served until they leave or Stop ends them, and a client without a
// balancer is never a ProxyLocal one.
TEST_F(Admission, StopAcceptingTakesNoMoreClientsAndServesTheUsers) {
    ComPtr<IovtSmtpServer3> server3;
    ASSERT_EQ(server->QueryInterface(IID_IovtSmtpServer3, server3.put_void()), S_OK);
    auto first = Connect();
    {
        ComPtr<ISmtpUser3> user;
        ASSERT_EQ(FirstUser()->QueryInterface(IID_ISmtpUser3, user.put_void()), S_OK);
        VARIANT_BOOL local = VARIANT_TRUE;
        EXPECT_EQ(user->get_ProxyLocal(&local), S_OK);
        EXPECT_EQ(local, VARIANT_FALSE);
    }

    EXPECT_EQ(server3->StopAccepting(), S_OK);
    Client late(port);
    EXPECT_FALSE(late.connected());
    EXPECT_EQ(first->Command("MAIL FROM:<a@x>"), "250 <a@x>... sender ok\r\n");
    VARIANT_BOOL on = VARIANT_FALSE;
    server->get_Activated(&on);
    EXPECT_EQ(on, VARIANT_TRUE);
    EXPECT_EQ(UserCount(), 1);
    EXPECT_EQ(server3->StopAccepting(), S_OK) << "a second time does nothing more";
    EXPECT_EQ(server->Stop(), S_OK);
    EXPECT_TRUE(first->WaitClosed());
    EXPECT_EQ(UserCount(), 0);
    EXPECT_EQ(server3->StopAccepting(), S_OK) << "nor when stopped";
}

TEST_F(Admission, TheUserKnowsTheClientsPort) {
    auto client = Connect();
    sockaddr_in local{};
    socklen_t n = sizeof local;
    ::getsockname(client->fd(), reinterpret_cast<sockaddr*>(&local), &n);
    // The port is on the user's second interface. It must equal the port of the client's own end,
    // which getsockname gives in network byte order.
    ComPtr<ISmtpUser2> user;
    ASSERT_EQ(FirstUser()->QueryInterface(IID_ISmtpUser2, user.put_void()), S_OK);
    LONG remotePort = 0;
    user->get_RemotePort(&remotePort);
    EXPECT_EQ(remotePort, ntohs(local.sin_port));
}

// Without TCP_NODELAY, a write made while the one before is not acknowledged
// yet waits for a client that delays its acknowledgements: after a TLS
// handshake or before close_notify, about 40 ms a transaction.
TEST_F(Admission, AnAdmittedClientsSmallWritesLeaveAtOnce) {
    auto client = Connect();
    auto* user = static_cast<objects::SmtpUser*>(FirstUser().get());
    int noDelay = 0;
    socklen_t n = sizeof noDelay;
    ASSERT_EQ(::getsockopt(user->connection().handle, IPPROTO_TCP, TCP_NODELAY, &noDelay, &n), 0);
    EXPECT_NE(noDelay, 0);
}

TEST(AdmissionIPv6, ListensOnIPv6LiteralsAndTheAnyAddressTakesIPv4Too) {
    if (!HasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback address ::1";
    struct Case {
        const char16_t* bindIP;
        const char* clientAddress;
        const char* hostname;
    };
    const Case cases[] = {
        {u"::1", "::1", "::1"},
        {u"::", "::1", "::1"},
        {u"::", "127.0.0.1", "127.0.0.1"},
    };
    for (const Case& c : cases) {
        ComPtr<IovtSmtpServer> server = MakeServer();
        ASSERT_TRUE(server);
        Recorder recorder;
        ASSERT_EQ(recorder.Attach(server.get()), S_OK);
        server->put_BindIP(Bstr(c.bindIP).get());
        LONG port = 0;
        HRESULT started = E_FAIL;
        // Another process can take the port between FreePort and Start, so up to 20 ports are
        // tried. `started` begins as E_FAIL to let the loop in.
        for (int attempt = 0; attempt < 20 && FAILED(started); ++attempt) {
            port = FreePort();
            server->put_Port(port);
            started = server->Start();
        }
        ASSERT_EQ(started, S_OK) << c.clientAddress;

        std::string hostname;
        // The handler writes to a local of this round, which is why the recorder is detached and
        // the server stopped before the round ends.
        recorder.connecting = [&](ISmtpUser* u, SmtpActions&) {
            hostname = Text(u, &ISmtpUser::get_Hostname);
        };
        int fd = -1;
        // A colon tells an IPv6 literal from a dotted IPv4 address; the two need different address
        // structures and lengths.
        if (std::string(c.clientAddress).find(':') != std::string::npos) {
            sockaddr_in6 target{};
            target.sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, c.clientAddress, &target.sin6_addr);
            target.sin6_port = htons(static_cast<uint16_t>(port));
            fd = ConnectRaw(reinterpret_cast<const sockaddr*>(&target), sizeof target);
        } else {
            const sockaddr_in target = IPv4(c.clientAddress, port);
            fd = ConnectRaw(reinterpret_cast<const sockaddr*>(&target), sizeof target);
        }
        ASSERT_GE(fd, 0) << c.clientAddress;
        // The greeting is read before EHLO is sent, so that the next ReadLine sees only the EHLO
        // reply.
        EXPECT_TRUE(ReadLine(fd).starts_with("220 ")) << c.clientAddress;
        ::send(fd, "EHLO c\r\n", 8, MSG_NOSIGNAL);
        // The reply must name the client's address in brackets, such as [::1].
        EXPECT_NE(ReadLine(fd).find(std::string("[") + c.hostname + "]"), std::string::npos);
        EXPECT_EQ(hostname, c.hostname);
        ::close(fd);
        recorder.Detach();
        server->Stop();
    }
}

TEST(AdmissionIPv6, TextThatIsNoAddressIsRefusedAsForIPv4) {
    ComPtr<IovtSmtpServer> server = MakeServer();
    server->put_Port(FreePort());
    server->put_BindIP(Bstr(u"not.an.address").get());
    // The failure for text that is plainly no address is the yardstick for the IPv6-like texts
    // below.
    const HRESULT ipv4 = server->Start();
    EXPECT_TRUE(FAILED(ipv4));
    // All four contain colons but do not parse: a letter beyond f, a second ::, brackets, and one
    // colon too many.
    for (const char16_t* text : {u"::g", u"1::2::3", u"[::1]", u":::"}) {
        server->put_BindIP(Bstr(text).get());
        EXPECT_EQ(server->Start(), ipv4) << ToUtf8(const_cast<BSTR>(text));
    }
}

}  // namespace
}  // namespace ovt::test
