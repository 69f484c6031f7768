// A client that resets its connection in the middle of DATA: the message is
// not received, its file is closed, the user goes, and no descriptor stays.
#include <gtest/gtest.h>

#include <ostream>

#include "reliability/process_resources.h"
#include "support/smtp_test_support.h"

namespace ovt::test {
namespace {

// Gives -1 when there is no first user, a value that can't equal the byte total the test waits
// for, so polling simply goes on.
LONG UploadOfFirstUser(IovtSmtpServer* server) {
    ComPtr<ISmtpUsers> users;
    server->get_Users(users.put());
    ComPtr<ISmtpUser> user;
    if (FAILED(users->get_Item(0, user.put()))) return -1;
    LONG bytes = -1;
    user->get_BytesUpload(&bytes);
    return bytes;
}

// The count starts at -1, so a call that fails without writing it is not taken for an empty user
// list.
SHORT UserCount(IovtSmtpServer* server) {
    ComPtr<ISmtpUsers> users;
    server->get_Users(users.put());
    SHORT n = -1;
    users->get_Count(&n);
    return n;
}

struct ResetCase {
    const char* name;
    bool hostNamesFile;  // otherwise the message makes a temporary file
};

// The case by its name in test listings.
void PrintTo(const ResetCase& c, std::ostream* os) {
    *os << c.name;
}

class ResetDuringData : public ::testing::TestWithParam<ResetCase> {};

TEST_P(ResetDuringData, NoMessageNoUserNoDescriptorLeft) {
    const ResetCase c = GetParam();
    TempDir dir;
    LONG port = 0;
    ComPtr<IovtSmtpServer> server = StartServer(&port);
    ASSERT_TRUE(server);
    // The host-named file is later compared byte for byte with the body sent, so nothing may be
    // added to it.
    server->put_AddFromLine(VARIANT_FALSE);
    Recorder recorder;
    ASSERT_EQ(recorder.Attach(server.get()), S_OK);
    std::string file;  // the message file, as DATA opened it
    recorder.mailStart = [&](ISmtpUser* u) {
        if (!c.hostNamesFile) return;
        ComPtr<ISmtpMessage> m;
        u->get_Message(m.put());
        m->put_Filename(Bstr::FromUtf8(dir.File("partial.eml")).get());
    };
    // The name is taken on entry to the data phase because a temporary file's name is not known
    // beforehand and the user is gone by the time of the final checks.
    recorder.stateChange = [&](ISmtpUser* u, SmtpUserStates now, SmtpUserStates) {
        if (now != StateSendingMessage) return;
        ComPtr<ISmtpMessage> m;
        u->get_Message(m.put());
        Bstr name;
        m->get_Filename(name.put());
        file = name.utf8();
    };
    // Counted with the server already listening and no client connected, so the closing comparison
    // sees only what this connection left behind.
    const int descriptorsBefore = OpenDescriptorCount();

    {
        // The client lives in this process too; its scope ends before the final count so that its
        // own socket is not counted.
        Client client(port);
        ASSERT_EQ(client.ReadReply().substr(0, 4), "220 ");
        client.Command("HELO client");
        client.Command("MAIL FROM:<a@b>");
        client.Command("RCPT TO:<c@d>");
        ASSERT_EQ(client.Command("DATA").substr(0, 4), "354 ");
        const std::string body = "line one\r\nline two\r\n";
        client.Send(body);
        // Everything sent so far has been read by the server before the reset.
        const LONG sent = static_cast<LONG>(std::string("HELO client\r\nMAIL FROM:<a@b>\r\n"
                                                        "RCPT TO:<c@d>\r\nDATA\r\n")
                                                .size() +
                                            body.size());
        // The upload counter covers commands as well as body: 13 + 17 + 15 + 6 bytes of commands
        // and 20 of body make 71. Without this wait the reset could discard input the server had
        // not read yet.
        ASSERT_TRUE(PumpUntil([&] { return UploadOfFirstUser(server.get()) == sent; }));
        ASSERT_FALSE(file.empty());
        ASSERT_TRUE(IsOpen(file)) << "the message file is open during the data phase";
        // The final dot was never sent, so the message is still incomplete here.
        client.Reset();
        ASSERT_TRUE(PumpUntil([&] { return recorder.Has("Disconnected"); }));
    }
    // The event alone does not show that the user and its descriptors are released, so the loop
    // runs a little longer before they are counted.
    PumpFor(50);

    EXPECT_FALSE(recorder.Has("MailReceived"));
    EXPECT_EQ(UserCount(server.get()), 0);
    EXPECT_FALSE(IsOpen(file)) << "the message file was closed";
    if (c.hostNamesFile) {
        EXPECT_EQ(ReadFile(file), "line one\r\nline two\r\n") << "what was written stays";
    } else {
        EXPECT_FALSE(FileExists(file)) << "the temporary file went with the user and its message";
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
    // Detached while the locals that the handlers capture by reference still exist.
    recorder.Detach();
}

INSTANTIATE_TEST_SUITE_P(Files, ResetDuringData,
                         ::testing::Values(ResetCase{"TemporaryFile", false},
                                           ResetCase{"HostNamedFile", true}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace ovt::test
