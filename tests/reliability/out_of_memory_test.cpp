// Allocations that fail while a client is admitted or served: that client is
// closed (or refused) and the server goes on serving the others. The test
// program's operator new fails on request.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "objects/smtp_user.h"
#include "server/proxy_admission.h"
#include "support/smtp_test_support.h"

namespace {

// Allocations of exactly this size fail while it is not 0.
std::atomic<size_t> failSize{0};
// The next allocation of at least this size fails (once) while it is not 0.
std::atomic<size_t> failOnceFrom{0};

// Both switches are tested before any memory is taken. The n != 0 test keeps a zero-byte request
// from matching failSize while that is 0, meaning off.
void* Allocate(size_t n) {
    if (n != 0 && n == failSize.load(std::memory_order_relaxed)) throw std::bad_alloc();
    const size_t from = failOnceFrom.load(std::memory_order_relaxed);
    // The exchange disarms the switch before throwing, so one request fails and later ones
    // succeed. Armed with 1048576, a 2 MiB request throws, and the same request made again gets
    // its memory. If two threads race, only the one that gets the armed value back throws.
    if (from != 0 && n >= from && failOnceFrom.exchange(0) == from) throw std::bad_alloc();
    // malloc(0) may return null, which the next line would take for exhaustion, so an empty
    // request asks for one byte.
    void* p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(size_t n) {
    return Allocate(n);
}
void* operator new[](size_t n) {
    return Allocate(n);
}
// The nothrow forms share Allocate, so a requested failure reaches their callers too, as null
// instead of an exception.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return Allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    try {
        return Allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
// Every form of delete is replaced along with new: the memory comes from malloc and has to go back
// through free.
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}

namespace ovt::test {
namespace {

SHORT UserCount(IovtSmtpServer* server) {
    ComPtr<ISmtpUsers> users;
    server->get_Users(users.put());
    // Starts at -1 so that a count never written cannot pass for an empty collection.
    SHORT n = -1;
    users->get_Count(&n);
    return n;
}

TEST(OutOfMemory, AFailedAllocationInAcceptRefusesOnlyThatClient) {
    LONG port = 0;
    ComPtr<IovtSmtpServer> server = StartServer(&port);
    ASSERT_TRUE(server);
    Client other(port);
    ASSERT_EQ(other.ReadReply().substr(0, 4), "220 ");

    // Armed only once the other client has been greeted, so its user object already exists. It
    // matches by exact size and stays armed until the refused client sees its connection close.
    failSize = sizeof(objects::SmtpUser);
    Client refused(port);
    const bool closed = refused.WaitClosed();
    failSize = 0;
    EXPECT_TRUE(closed);
    EXPECT_EQ(UserCount(server.get()), 1);

    EXPECT_EQ(other.Command("NOOP"), "250 OK\r\n");
    Client next(port);
    EXPECT_EQ(next.ReadReply().substr(0, 4), "220 ");
}

TEST(OutOfMemory, AFailedAllocationWhileServingClosesOnlyThatClient) {
    LONG port = 0;
    ComPtr<IovtSmtpServer> server = StartServer(&port);
    ASSERT_TRUE(server);
    Recorder recorder;
    ASSERT_EQ(recorder.Attach(server.get()), S_OK);
    recorder.verifyAddress = [](ISmtpUser*, BSTR, VARIANT& response) {
        // The 2 MiB answer is built before the switch is armed; the other way round, building this
        // string would use up the single failure.
        SetResponse(response, std::string(2 * 1024 * 1024, 'a'));
        failOnceFrom = 1024 * 1024;  // composing the reply fails
    };
    Client other(port);
    ASSERT_EQ(other.ReadReply().substr(0, 4), "220 ");
    Client victim(port);
    ASSERT_EQ(victim.ReadReply().substr(0, 4), "220 ");
    victim.Send("VRFY someone\r\n");
    EXPECT_TRUE(victim.WaitClosed());
    failOnceFrom = 0;
    EXPECT_TRUE(PumpUntil([&] { return recorder.Has("Disconnected"); }));
    EXPECT_EQ(UserCount(server.get()), 1);
    EXPECT_EQ(other.Command("NOOP"), "250 OK\r\n");
    recorder.Detach();
}

TEST(OutOfMemory, AFailedAllocationWhileABalancersHeaderIsAwaitedClosesOnlyThatClient) {
    // The admission itself, and the buffer of the header's first read.
    for (size_t size : {sizeof(server::ProxyAdmission), server::ProxyAdmission::kPeekBytes}) {
        SCOPED_TRACE(size);
        ComPtr<IovtSmtpServer2> server;
        ASSERT_EQ(MakeServer().As(&server), S_OK);
        server->put_BindIP(Bstr(u"127.0.0.1").get());
        server->put_ProxyProtocol(1);
        LONG port = 0;
        // A port found free can be taken before Start binds it. A failed start sets port back to
        // 0, which keeps the loop trying, up to 20 times.
        for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
            port = FreePort();
            server->put_Port(port);
            if (FAILED(server->Start())) port = 0;
        }
        ASSERT_NE(port, 0);
        Client other(port);
        // This client's header is sent and its greeting read before failSize is set, so its own
        // admission is over by then.
        other.Send("PROXY UNKNOWN\r\n");
        ASSERT_EQ(other.ReadReply().substr(0, 4), "220 ");

        failSize = size;
        Client refused(port);
        refused.Send("PROXY UNKNOWN\r\n");
        const bool closed = refused.WaitClosed();
        failSize = 0;
        EXPECT_TRUE(closed);
        EXPECT_EQ(UserCount(server.get()), 1);

        EXPECT_EQ(other.Command("NOOP"), "250 OK\r\n");
        Client next(port);
        next.Send("PROXY UNKNOWN\r\n");
        EXPECT_EQ(next.ReadReply().substr(0, 4), "220 ");
    }
}

}  // namespace
}  // namespace ovt::test
