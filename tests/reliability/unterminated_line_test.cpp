// Ten mebibytes without a line end: the connection keeps only what it can
// hand on of the line, memory stays bounded, and the session goes on once the
// line ends.
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <vector>

#include "objects/smtp_user.h"
#include "reliability/process_resources.h"
#include "support/smtp_test_support.h"

namespace ovt::test {
namespace {

constexpr size_t kSent = 10 * 1024 * 1024;
constexpr size_t kChunk = 64 * 1024;
// What the connection may hold for one line: the longest line it hands on,
// the largest single read and the growth step, with room to spare.
constexpr uint32_t kCapacityBound = 256 * 1024;
constexpr int64_t kResidentGrowthBound = 4 * 1024 * 1024;

const net::ReceiveBuffer& ReceiveBufferOfFirstUser(IovtSmtpServer* server) {
    ComPtr<ISmtpUsers> users;
    server->get_Users(users.put());
    ComPtr<ISmtpUser> user;
    users->get_Item(0, user.put());
    // The collection holds the user, so the reference may go.
    return static_cast<objects::SmtpUser&>(*user.get()).connection().receive_buffer();
}

struct LineCase {
    const char* name;
    std::vector<const char*> prelude;  // commands before the long line
    const char* ending;                // what ends the long line (and the data)
    const char* reply;                 // the start of the reply to it
};

// The case by its name in test listings.
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class UnterminatedLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(UnterminatedLine, MemoryStaysBoundedAndTheSessionGoesOn) {
    const LineCase c = GetParam();
    LONG port = 0;
    ComPtr<IovtSmtpServer> server = StartServer(&port);
    ASSERT_TRUE(server);
    Client client(port);
    ASSERT_EQ(client.ReadReply().substr(0, 4), "220 ");
    for (const char* command : c.prelude) {
        const std::string reply = client.Command(command);
        ASSERT_TRUE(reply[0] == '2' || reply[0] == '3') << command << ": " << reply;
    }
    const net::ReceiveBuffer& received = ReceiveBufferOfFirstUser(server.get());

    const std::string chunk(kChunk, 'A');
    const int64_t residentBefore = ResidentBytes();
    uint32_t largestCapacity = 0;
    for (size_t sent = 0; sent < kSent; sent += kChunk) {
        client.Send(chunk);
        if (received.capacity() > largestCapacity) largestCapacity = received.capacity();
    }
    // Let the server read all of it before the line ends.
    PumpFor(200);
    if (received.capacity() > largestCapacity) largestCapacity = received.capacity();
    const int64_t residentGrowth = ResidentBytes() - residentBefore;

    EXPECT_LE(largestCapacity, kCapacityBound);
    EXPECT_LT(residentGrowth, kResidentGrowthBound) << "resident memory grew by " << residentGrowth;
    EXPECT_TRUE(client.ReadFor(0).empty()) << "nothing is answered before the line ends";

    client.Send(c.ending);
    const std::string reply = client.ReadReply();
    EXPECT_EQ(reply.substr(0, std::strlen(c.reply)), c.reply);
    EXPECT_EQ(client.Command("NOOP"), "250 OK\r\n") << "the session goes on";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, UnterminatedLine,
    ::testing::Values(
        // A command line: its first 32700 bytes are the verb quoted in the reply.
        LineCase{"CommandLine", {"HELO client"}, "\r\n", "500 Command unrecognized: \"AAAA"},
        // A line of the message body: the data is read on to its end, and the
        // message, which cannot be stored whole, is refused.
        LineCase{"DataLine",
                 {"HELO client", "MAIL FROM:<a@b>", "RCPT TO:<c@d>", "DATA"},
                 "\r\n.\r\n",
                 "554 Transaction failed: line too long or NUL byte in message data\r\n"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace ovt::test
