// Letting go of many sessions at once: Stop with a thousand users connected,
// and a host that stops or releases the server from inside each kind of
// event while other clients are in the middle of their sessions. Nothing
// destroyed is touched again (the sanitizer build checks that), every
// connection and message file closes, and no temporary file stays.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <ostream>

#include <memory>
#include <vector>

#include "reliability/process_resources.h"
#include "support/smtp_test_support.h"

namespace ovt::test {
namespace {

SHORT UserCount(IovtSmtpServer* server) {
    ComPtr<ISmtpUsers> users;
    server->get_Users(users.put());
    SHORT n = -1;
    users->get_Count(&n);
    return n;
}

// Descriptors of this process, with the thread's message loop made first
// (it keeps its own descriptors for the rest of the thread's life).
int BaselineDescriptors() {
    PumpMessages(0);
    return OpenDescriptorCount();
}

const char kIntoData[] = "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\npart of a body\r\n";

// Connects `count` clients, each greeted; every second one is left in the
// middle of a message, with its file open.
std::vector<std::unique_ptr<Client>> ConnectBusyClients(LONG port, int count, Recorder& recorder) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        EXPECT_EQ(clients.back()->ReadReply().substr(0, 4), "220 ");
        if (i % 2 == 1) clients.back()->Send(kIntoData);
    }
    const size_t inData = static_cast<size_t>(count / 2);
    EXPECT_TRUE(PumpUntil([&] { return recorder.CountOf("StateChange 3") == inData; }, 30000));
    return clients;
}

bool AllClosed(std::vector<std::unique_ptr<Client>>& clients) {
    for (auto& c : clients) {
        if (!c->WaitClosed(10000)) return false;
    }
    return true;
}

TEST(StopWithManyUsers, LetsGoOfEveryoneAndStartsAgain) {
    constexpr int kUsers = 1000;
    // Each user: the client's end, the server's end, and for half of them a
    // message file; with room for the rest of the process.
    constexpr rlim_t kNeeded = 3 * kUsers + 200;
    if (HardLimit(RLIMIT_NOFILE) < kNeeded) {
        GTEST_SKIP() << "needs a descriptor limit of " << kNeeded << "; the hard limit is "
                     << HardLimit(RLIMIT_NOFILE);
    }
    ScopedSoftLimit descriptors(RLIMIT_NOFILE, kNeeded);
    ASSERT_TRUE(descriptors.ok());
    ScopedTemporaryDirectory messages(/*preferMemory=*/true);
    const int baseline = BaselineDescriptors();

    LONG port = 0;
    ComPtr<IovtSmtpServer> server = StartServer(&port);
    ASSERT_TRUE(server);
    Recorder recorder;
    ASSERT_EQ(recorder.Attach(server.get()), S_OK);
    auto clients = ConnectBusyClients(port, kUsers, recorder);
    ASSERT_EQ(UserCount(server.get()), kUsers);
    ASSERT_FALSE(messages.Empty());

    ASSERT_EQ(server->Stop(), S_OK);
    EXPECT_EQ(UserCount(server.get()), 0);
    EXPECT_TRUE(AllClosed(clients));
    EXPECT_EQ(recorder.CountOf("Disconnected"), 0u) << "Stop raises no event";
    EXPECT_FALSE(recorder.Has("MailReceived"));
    EXPECT_TRUE(messages.Empty()) << "the unfinished messages' temporary files are gone";
    EXPECT_EQ(OpenDescriptorCount(), baseline + kUsers) << "only the clients' own ends are open";

    clients.clear();
    ASSERT_EQ(server->Start(), S_OK);
    Client again(port);
    EXPECT_EQ(again.ReadReply().substr(0, 4), "220 ");
    EXPECT_EQ(again.Command("NOOP"), "250 OK\r\n");
    recorder.Detach();
}

enum class HostAct { ReleaseServer, Stop };

enum class Event {
    Connecting,
    Connected,
    StateChange,
    Command,
    VerifyAddress,
    MailFrom,
    MailTo,
    MailStart,
    MailReceived,
    MailReset,
    Authenticate,
    Disconnected,
};

struct EventCase {
    const char* name;
    Event event;
    // What the acting client sends once greeted; it ends with a HELP that must
    // go unanswered, since the session ends while an earlier line is handled.
    const char* script;
};

const EventCase kEvents[] = {
    {"Connecting", Event::Connecting, ""},
    {"Connected", Event::Connected, ""},
    {"StateChange", Event::StateChange, ""},
    {"Command", Event::Command, "NOOP\r\nHELP\r\n"},
    {"VerifyAddress", Event::VerifyAddress, "VRFY someone\r\nHELP\r\n"},
    {"MailFrom", Event::MailFrom, "MAIL FROM:<a@b>\r\nHELP\r\n"},
    {"MailTo", Event::MailTo, "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nHELP\r\n"},
    {"MailStart", Event::MailStart, "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n.\r\nHELP\r\n"},
    {"MailReceived", Event::MailReceived,
     "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\nbody\r\n.\r\nHELP\r\n"},
    {"MailReset", Event::MailReset, "RSET\r\nHELP\r\n"},
    // PLAIN with the name a and the password b.
    {"Authenticate", Event::Authenticate, "EHLO c\r\nAUTH PLAIN AGEAYg==\r\nHELP\r\n"},
    {"Disconnected", Event::Disconnected, "QUIT\r\nHELP\r\n"},
};

struct ReleaseCase {
    EventCase event;
    HostAct act;
};

// The case by its name in test listings.
void PrintTo(const ReleaseCase& c, std::ostream* os) {
    *os << (c.act == HostAct::Stop ? "Stop in " : "Release in ") << c.event.name;
}

class ReleaseInsideEvent : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(ReleaseInsideEvent, EverySessionEndsCleanly) {
    constexpr int kBystanders = 20;
    const ReleaseCase c = GetParam();
    ScopedTemporaryDirectory messages;
    const int baseline = BaselineDescriptors();

    Recorder recorder;  // outlives the server, which holds it
    LONG port = 0;
    ComPtr<IovtSmtpServer> server = StartServer(&port);
    ASSERT_TRUE(server);
    ASSERT_EQ(recorder.AttachWithoutHold(server.get()), S_OK);
    auto clients = ConnectBusyClients(port, kBystanders, recorder);

    bool armed = false, acted = false;
    IovtSmtpServer* raw = server.get();  // stays valid for Stop while the server lives
    auto act = [&](Event e) {
        if (!armed || acted || e != c.event.event) return;
        acted = true;
        if (c.act == HostAct::Stop) {
            raw->Stop();
        } else {
            server.Reset();  // the host's last reference
        }
    };
    recorder.connecting = [&](ISmtpUser*, SmtpActions&) { act(Event::Connecting); };
    recorder.connected = [&](ISmtpUser*, SmtpActions&) { act(Event::Connected); };
    recorder.stateChange = [&](ISmtpUser*, SmtpUserStates, SmtpUserStates) {
        act(Event::StateChange);
    };
    recorder.command = [&](ISmtpUser*, BSTR&) { act(Event::Command); };
    recorder.verifyAddress = [&](ISmtpUser*, BSTR, VARIANT&) { act(Event::VerifyAddress); };
    recorder.mailFrom = [&](ISmtpUser*, BSTR&, SmtpActions&) { act(Event::MailFrom); };
    recorder.mailTo = [&](ISmtpUser*, BSTR&, SmtpActions&) { act(Event::MailTo); };
    recorder.mailStart = [&](ISmtpUser*) { act(Event::MailStart); };
    recorder.mailReceived = [&](ISmtpUser*, SmtpActions&) { act(Event::MailReceived); };
    recorder.mailReset = [&](ISmtpUser*) { act(Event::MailReset); };
    recorder.authenticate = [&](ISmtpUser*, BSTR, BSTR, SmtpAuthentications, SmtpActions&) {
        act(Event::Authenticate);
    };
    recorder.disconnected = [&](ISmtpUser*) { act(Event::Disconnected); };

    armed = true;
    clients.push_back(std::make_unique<Client>(port));
    Client& actor = *clients.back();
    std::string seen;
    if (*c.event.script != '\0') {
        seen = actor.ReadReply();
        ASSERT_EQ(seen.substr(0, 4), "220 ");
        actor.Send(c.event.script);
    }
    ASSERT_TRUE(PumpUntil([&] { return acted; })) << "the event was not raised";
    seen += actor.ReadFor(100);
    EXPECT_EQ(seen.find("214"), std::string::npos) << "a line after the event was answered";

    EXPECT_TRUE(AllClosed(clients)) << "every connection closes";
    if (c.act == HostAct::Stop) {
        ASSERT_TRUE(server);
        EXPECT_EQ(UserCount(server.get()), 0);
        server.Reset();
    }
    EXPECT_FALSE(server) << "the host's reference is gone";
    PumpFor(20);
    EXPECT_TRUE(messages.Empty()) << "no temporary message file stays";
    EXPECT_EQ(OpenDescriptorCount(), baseline + static_cast<int>(clients.size()))
        << "the listener, the server's ends and the message files are all closed";
}

std::vector<ReleaseCase> AllCases() {
    std::vector<ReleaseCase> cases;
    for (const EventCase& e : kEvents) {
        cases.push_back({e, HostAct::ReleaseServer});
        cases.push_back({e, HostAct::Stop});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Events, ReleaseInsideEvent, ::testing::ValuesIn(AllCases()),
                         [](const auto& test) {
                             return std::string(test.param.act == HostAct::Stop ? "StopIn"
                                                                                : "ReleaseIn") +
                                    test.param.event.name;
                         });

}  // namespace
}  // namespace ovt::test
