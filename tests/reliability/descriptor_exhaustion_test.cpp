// The process runs out of descriptors while a client waits to be accepted:
// the server keeps running, and greets the client once descriptors are free.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "reliability/process_resources.h"
#include "support/smtp_test_support.h"

namespace ovt::test {
namespace {

// Opens descriptors until there is none left; closes them when it goes.
class DescriptorFiller {
  public:
    DescriptorFiller() {
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                exhausted_ = errno == EMFILE;
                break;
            }
            fds_.push_back(fd);
        }
    }
    ~DescriptorFiller() { Release(); }
    void Release() {
        for (const int fd : fds_) ::close(fd);
        fds_.clear();
    }
    bool exhausted() const { return exhausted_; }

  private:
    std::vector<int> fds_;
    bool exhausted_ = false;
};

TEST(DescriptorExhaustion, ServerKeepsRunningAndAcceptsOnceDescriptorsAreFree) {
    LONG port = 0;
    ComPtr<IovtSmtpServer> server = StartServer(&port);
    ASSERT_TRUE(server);
    Recorder recorder;
    ASSERT_EQ(recorder.Attach(server.get()), S_OK);
    int connecting = 0;
    recorder.connecting = [&](ISmtpUser*, SmtpActions&) { ++connecting; };
    {
        // One session first. Besides showing the server works, it lets the
        // undefined-behaviour sanitizer learn the types of the calls it
        // checks: learning needs descriptors of its own (a pipe), which the
        // process will not have for a while.
        Client first(port);
        ASSERT_EQ(first.ReadReply().substr(0, 4), "220 ");
        ASSERT_EQ(first.Command("QUIT").substr(0, 4), "221 ");
        ASSERT_TRUE(first.WaitClosed());
    }

    // The client's socket is made first; connecting needs no new descriptor.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));

    ScopedSoftLimit limit(RLIMIT_NOFILE, static_cast<rlim_t>(OpenDescriptorCount() + 64));
    ASSERT_TRUE(limit.ok());
    DescriptorFiller filler;
    ASSERT_TRUE(filler.exhausted());
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    // Accepting fails for lack of descriptors, again and again, for a while.
    // (Only plain data is looked at meanwhile: checking a call on an object
    // with virtual members, the sanitizer build needs descriptors itself.)
    const int connectingBefore = connecting;
    PumpFor(500);
    const int connectingWhileExhausted = connecting;
    filler.Release();
    limit.Restore();

    EXPECT_EQ(connectingWhileExhausted, connectingBefore) << "no user is made for a failed accept";
    VARIANT_BOOL activated = VARIANT_FALSE;
    EXPECT_EQ(server->get_Activated(&activated), S_OK);
    EXPECT_EQ(activated, VARIANT_TRUE) << "the server is still started";
    ::fcntl(client, F_SETFL, O_NONBLOCK);
    std::string greeting;
    ASSERT_TRUE(PumpUntil([&] {
        char buf[256];
        const ssize_t n = ::recv(client, buf, sizeof(buf), 0);
        if (n > 0) greeting.append(buf, static_cast<size_t>(n));
        return greeting.find("\r\n") != std::string::npos;
    })) << "the waiting client was accepted once descriptors were free";
    EXPECT_EQ(greeting.substr(0, 4), "220 ");
    EXPECT_EQ(connecting, connectingBefore + 1);
    ::close(client);

    // And the server serves new clients as before.
    Client next(port);
    EXPECT_EQ(next.ReadReply().substr(0, 4), "220 ");
    EXPECT_EQ(next.Command("NOOP"), "250 OK\r\n");
    recorder.Detach();
}

}  // namespace
}  // namespace ovt::test
