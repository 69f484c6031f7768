// A server behind a balancer: the PROXY header read before Connecting, the
// client's address and port taken from it, the bytes after it kept for the
// session, and every connection that does not qualify closed without a byte.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "support/smtp_test_support.h"

namespace ovt::test {
namespace {

// A raw client sends PROXY headers, whole, in pieces or malformed, to a server that requires them,
// and the tests look at what the server made of the connection. Behind sets up that server and
// copies the user's address, port and ProxyLocal while Connecting runs. Admission shows as the 220
// greeting together with those copies; refusal shows as a closed connection with no byte sent and
// no event recorded. Binary headers are built from numbers because they contain zero bytes, which
// would end a C string early.
std::string Binary(std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes) out.push_back(static_cast<char>(b));
    return out;
}

// The binary headers below are built from this string. Objects in one file are initialised in the
// order they are defined, so it must stay above them.
const std::string kV2Signature =
    Binary({0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A});

// PROXY TCP4 203.0.113.9:51000 -> 127.0.0.1:25, with one TLV (a unique id) after the addresses.
const std::string kV2ProxyWithTlv =
    kV2Signature + Binary({0x21, 0x11, 0x00, 12 + 7, 203,  0,    113,  9,   127, 0,   0,  1,
                           0xC7, 0x38, 0x00, 0x19,   0x05, 0x00, 0x04, 'a', 'b', 'c', 'd'});
// LOCAL: a balancer's health check; no addresses.
const std::string kV2Local = kV2Signature + Binary({0x20, 0x00, 0x00, 0x00});

struct Behind {
    LONG port = 0;
    ComPtr<IovtSmtpServer> first = MakeServer();
    ComPtr<IovtSmtpServer2> server;
    Recorder recorder;
    std::string hostname;
    // -1 is no port, so it shows when Connecting has not run or could not read one.
    LONG remotePort = -1;
    VARIANT_BOOL local = VARIANT_FALSE;

    explicit Behind(const char16_t* trusted = u"") {
        first.As(&server);
        server->put_BindIP(Bstr(u"127.0.0.1").get());
        server->put_ProxyProtocol(1);
        server->put_ProxyTrustedNetworks(Bstr(trusted).get());
        // The handler holds this, so a Behind must not be copied or moved once it is built.
        recorder.connecting = [this](ISmtpUser* u, SmtpActions&) {
            hostname = Text(u, &ISmtpUser::get_Hostname);
            ComPtr<ISmtpUser2> user2;
            if (ComPtr<ISmtpUser>(u).As(&user2) == S_OK) user2->get_RemotePort(&remotePort);
            ComPtr<ISmtpUser3> user3;
            local = VARIANT_TRUE + 1;  // neither value, until read
            if (ComPtr<ISmtpUser>(u).As(&user3) == S_OK) user3->get_ProxyLocal(&local);
        };
        // Attached before Start, so no Connecting can be missed.
        recorder.Attach(server.get());
        // FreePort only finds a port that is free at that moment. Another process may take it
        // before Start, so a failed Start is tried again with a new one.
        for (int attempt = 0; attempt < 20; ++attempt) {
            port = FreePort();
            server->put_Port(port);
            if (SUCCEEDED(server->Start())) return;
        }
        port = 0;
    }
};

// The port at the client's end, which the server sees as the peer's port when the header names
// none. The socket gives it in network byte order, hence ntohs.
LONG LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

TEST(ProxyAdmission, TheClientIsTheHeadersAndTheBytesAfterItAreItsStream) {
    struct Case {
        const char* what;
        std::string header;
        const char* hostname;  // null: the peer's own, 127.0.0.1
        LONG port;             // -1: the peer's own
        bool local;            // the user's ProxyLocal: the balancer's own connection
    };
    // UNKNOWN and LOCAL name no client, so the connection's own address and port stand and
    // ProxyLocal is true.
    const Case cases[] = {
        {"text, IPv4", "PROXY TCP4 192.0.2.7 127.0.0.1 40000 25\r\n", "192.0.2.7", 40000, false},
        {"text, IPv6", "PROXY TCP6 2001:db8::7 ::1 40001 25\r\n", "2001:db8::7", 40001, false},
        {"text, UNKNOWN", "PROXY UNKNOWN\r\n", nullptr, -1, true},
        {"binary with a TLV", kV2ProxyWithTlv, "203.0.113.9", 51000, false},
        {"binary LOCAL", kV2Local, nullptr, -1, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A new server for each case, so the copied fields cannot come from the case before.
        Behind b;
        ASSERT_NE(b.port, 0);
        Client c(b.port);
        // The client's first command travels with the header, as a balancer
        // forwards it when the client speaks early.
        c.Send(k.header + "NOOP\r\n");
        EXPECT_EQ(c.ReadReply().substr(0, 4), "220 ");
        // This answers the NOOP sent along with the header, so the header was consumed up to its
        // last byte and no further.
        EXPECT_EQ(c.ReadReply(), "250 OK\r\n");
        EXPECT_EQ(b.hostname, k.hostname != nullptr ? k.hostname : "127.0.0.1");
        EXPECT_EQ(b.remotePort, k.port != -1 ? k.port : LocalPort(c.fd()));
        EXPECT_EQ(b.local, k.local ? VARIANT_TRUE : VARIANT_FALSE);
        EXPECT_EQ(c.Command("QUIT").substr(0, 4), "221 ");
    }
}

// The cuts fall after bytes 5 and 19: the first inside the 12-byte signature, the second inside
// the client's address.
TEST(ProxyAdmission, AHeaderInPiecesIsWaitedForWithoutAnEvent) {
    Behind b;
    ASSERT_NE(b.port, 0);
    Client c(b.port);
    for (const std::string& piece : {kV2ProxyWithTlv.substr(0, 5), kV2ProxyWithTlv.substr(5, 14),
                                     kV2ProxyWithTlv.substr(19)}) {
        // Checked before each piece goes out, so it covers the time before any byte and the time
        // after each incomplete part.
        EXPECT_EQ(c.ReadFor(50), "");
        EXPECT_FALSE(b.recorder.Has("Connecting"));
        c.Send(piece);
    }
    EXPECT_EQ(c.ReadReply().substr(0, 4), "220 ");
    EXPECT_EQ(b.hostname, "203.0.113.9");
}

TEST(ProxyAdmission, WhatDoesNotQualifyIsClosedWithoutAByteOrAnEvent) {
    struct Case {
        const char* what;
        const char16_t* trusted;
        std::string sent;
        bool leaves = false;  // the client closes instead of waiting
    };
    const Case cases[] = {
        {"an SMTP command instead", u"", "EHLO client\r\n"},
        {"a text header with a bad address", u"", "PROXY TCP4 192.0.2.300 127.0.0.1 1 25\r\n"},
        {"a binary header of another version", u"",
         kV2Signature + Binary({0x11, 0x11, 0x00, 0x00})},
        {"a text line too long", u"", "PROXY TCP4 " + std::string(120, '1') + "\r\n"},
        {"a valid header from an untrusted peer", u"10.0.0.0/8, ::1",
         "PROXY TCP4 192.0.2.7 127.0.0.1 40000 25\r\n"},
        {"the peer leaving before the header ends", u"", "PROXY TCP4 192.0", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Behind b(k.trusted);
        ASSERT_NE(b.port, 0);
        Client c(b.port);
        c.Send(k.sent);
        // A client that has closed its own socket cannot watch the server's end, so only the
        // missing events are checked for it.
        if (k.leaves) {
            c.Close();
        } else {
            EXPECT_TRUE(c.WaitClosed());
            EXPECT_EQ(c.ReadFor(20), "");
        }
        // Leaves time for an event that comes late.
        PumpFor(50);
        EXPECT_TRUE(b.recorder.events.empty());
        // The server goes on admitting others.
        Client next(b.port);
        next.Send("PROXY TCP4 192.0.2.8 127.0.0.1 1 25\r\n");
        if (k.trusted[0] == 0) {
            EXPECT_EQ(next.ReadReply().substr(0, 4), "220 ");
        }
    }
}

// Part of a header does not extend the time. The connection must still be open after 4.5 seconds
// and be closed by 6, which leaves room on both sides of the limit.
TEST(ProxyAdmission, AHeaderThatDoesNotComeInFiveSecondsClosesTheConnection) {
    Behind b;
    ASSERT_NE(b.port, 0);
    Client c(b.port);
    c.Send("PROXY TCP4 ");
    EXPECT_FALSE(c.WaitClosed(4500));
    EXPECT_TRUE(c.WaitClosed(1500));
    EXPECT_TRUE(b.recorder.events.empty());
}

// One bad entry is enough to make Start fail, even after a good one. The same object then starts
// once the header is no longer required.
TEST(ProxyAdmission, StartRefusesTrustedNetworksThatAreNoAddresses) {
    ComPtr<IovtSmtpServer2> server;
    ASSERT_EQ(MakeServer().As(&server), S_OK);
    server->put_BindIP(Bstr(u"127.0.0.1").get());
    server->put_Port(FreePort());
    server->put_ProxyTrustedNetworks(Bstr(u"127.0.0.1, example.org").get());
    server->put_ProxyProtocol(1);
    EXPECT_TRUE(FAILED(server->Start()));
    VARIANT_BOOL on = VARIANT_TRUE;
    server->get_Activated(&on);
    EXPECT_EQ(on, VARIANT_FALSE);
    // Without the header required the list is not read.
    server->put_ProxyProtocol(0);
    EXPECT_EQ(server->Start(), S_OK);
}

// StopAccepting drops the clients whose header has not come, as Stop does,
// and keeps the users.
TEST(ProxyAdmission, StopAcceptingDropsClientsAwaitingTheirHeader) {
    Behind b;
    ASSERT_NE(b.port, 0);
    Client admitted(b.port);
    admitted.Send(kV2Local);
    EXPECT_EQ(admitted.ReadReply().substr(0, 4), "220 ");
    Client waiting(b.port);
    waiting.Send("PROXY TCP4 192.0.2.7");
    // Lets the server accept the second client first, so that it is dropped as one awaiting its
    // header and not while still in the listen queue.
    PumpFor(50);
    ComPtr<IovtSmtpServer3> server3;
    ASSERT_EQ(b.server.As(&server3), S_OK);
    EXPECT_EQ(server3->StopAccepting(), S_OK);
    EXPECT_TRUE(waiting.WaitClosed(1000));
    EXPECT_EQ(admitted.Command("NOOP"), "250 OK\r\n");
    // Only the admitted client ever raised the event.
    EXPECT_EQ(b.recorder.CountOf("Connecting"), 1u);
}

TEST(ProxyAdmission, ClientsAwaitingTheirHeaderGoWithStop) {
    Behind b;
    ASSERT_NE(b.port, 0);
    Client c(b.port);
    c.Send("PROXY TCP4 192.0.2.7");
    // As above, the client must have been accepted before Stop for this to test anything.
    PumpFor(50);
    EXPECT_EQ(b.server->Stop(), S_OK);
    EXPECT_TRUE(c.WaitClosed(1000));
    // The client never became a user, so Stop reports nothing about it either.
    EXPECT_TRUE(b.recorder.events.empty());
}

}  // namespace
}  // namespace ovt::test
