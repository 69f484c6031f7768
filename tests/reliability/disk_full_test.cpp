// The disk fills while a message is written: the client is told 451 and never
// 250, no MailReceived is raised, and the server goes on serving.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <ostream>

#include <memory>

#include "reliability/process_resources.h"
#include "support/smtp_test_support.h"

namespace ovt::test {
namespace {

constexpr rlim_t kFileSizeLimit = 64 * 1024;

// Makes the disk "full" for the message files of one transaction.
enum class Fault {
    FullDevice,     // the host names /dev/full: every write fails with ENOSPC
    FileSizeLimit,  // RLIMIT_FSIZE: a write past the limit fails with EFBIG after a short one
};

struct DiskFullCase {
    const char* name;
    Fault fault;
};

// Ignores SIGXFSZ, so that a write past the file size limit fails instead of
// ending the process, and restores the old disposition.
class IgnoreFileSizeSignal {
  public:
    IgnoreFileSizeSignal() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGXFSZ, &ignore, &saved_);
    }
    ~IgnoreFileSizeSignal() { ::sigaction(SIGXFSZ, &saved_, nullptr); }

  private:
    struct sigaction saved_ {};
};

// The replies of one complete transaction whose body has `bodyBytes` bytes.
std::string Transaction(Client& client, size_t bodyBytes) {
    std::string replies;
    replies += client.Command("MAIL FROM:<a@b>");
    replies += client.Command("RCPT TO:<c@d>");
    replies += client.Command("DATA");
    const std::string line(998, 'x');
    std::string body;
    while (body.size() < bodyBytes) body += line + "\r\n";
    client.Send(body);
    replies += client.Command(".", 20000);
    return replies;
}

// The case by its name in test listings.
void PrintTo(const DiskFullCase& c, std::ostream* os) {
    *os << c.name;
}

class DiskFull : public ::testing::TestWithParam<DiskFullCase> {};

TEST_P(DiskFull, ClientIsToldAndServerGoesOn) {
    const DiskFullCase c = GetParam();
    LONG port = 0;
    ComPtr<IovtSmtpServer> server = StartServer(&port);
    ASSERT_TRUE(server);
    Recorder recorder;
    ASSERT_EQ(recorder.Attach(server.get()), S_OK);
    bool full = true;  // whether MailStart puts the message on the full disk
    recorder.mailStart = [&](ISmtpUser* u) {
        if (!full || c.fault != Fault::FullDevice) return;
        ComPtr<ISmtpMessage> m;
        u->get_Message(m.put());
        m->put_Filename(Bstr(u"/dev/full").get());
    };
    IgnoreFileSizeSignal ignoreSignal;

    Client first(port);
    Client other(port);
    ASSERT_EQ(first.ReadReply().substr(0, 4), "220 ");
    ASSERT_EQ(other.ReadReply().substr(0, 4), "220 ");
    first.Command("HELO first");

    std::string replies;
    {
        std::unique_ptr<ScopedSoftLimit> limit;
        if (c.fault == Fault::FileSizeLimit) {
            limit = std::make_unique<ScopedSoftLimit>(RLIMIT_FSIZE, kFileSizeLimit);
            ASSERT_TRUE(limit->ok());
        }
        replies = Transaction(first, 4 * kFileSizeLimit);
    }
    full = false;
    EXPECT_NE(replies.find("\r\n451 "), std::string::npos) << replies;
    EXPECT_EQ(replies.find("250 message accepted"), std::string::npos) << replies;
    EXPECT_FALSE(recorder.Has("MailReceived"));

    // The session that met the full disk goes on, and so does everyone else.
    EXPECT_EQ(first.Command("NOOP"), "250 OK\r\n");
    EXPECT_NE(Transaction(first, 1000).find("250 message accepted"), std::string::npos);
    other.Command("HELO other");
    EXPECT_NE(Transaction(other, 4 * kFileSizeLimit).find("250 message accepted"),
              std::string::npos);
    EXPECT_EQ(recorder.CountOf("MailReceived"), 2u);
    recorder.Detach();
}

INSTANTIATE_TEST_SUITE_P(Faults, DiskFull,
                         ::testing::Values(DiskFullCase{"FullDevice", Fault::FullDevice},
                                           DiskFullCase{"FileSizeLimit", Fault::FileSizeLimit}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace ovt::test
