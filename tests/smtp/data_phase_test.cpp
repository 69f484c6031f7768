// DATA, the data phase and the stored file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "smtp/message_file.h"
#include "support/session_fixture.h"

namespace ovt::test {
namespace {

using smtp::MessageFile;

// Runs SMTP clients against the server through the data phase and checks the replies, the events
// the host sees and the bytes of the stored file. The fixture's MailStart handler passes target
// and append to each message before its file is opened, so a test steers storage by setting these
// two before DATA; with an empty target the component makes a temporary file. StartData brings a
// client to the 354 reply, after which a test sends lines and ends them with a dot. Tests that
// install their own mailStart handler replace the fixture's and with it the use of target.
class DataPhase : public SessionTest {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        // Off by default, so that tests can compare the stored file from its first byte.
        server->put_AddFromLine(VARIANT_FALSE);
        recorder.mailStart = [this](ISmtpUser* u) {
            // Read when the event fires, not when the handler is installed, so a test may change
            // target between two messages.
            if (target.empty()) return;
            ComPtr<ISmtpMessage> m;
            u->get_Message(m.put());
            m->put_Filename(Bstr::FromUtf8(target).get());
            m->put_FileAppend(append ? VARIANT_TRUE : VARIANT_FALSE);
        };
    }

    // A client with sender and recipient given, after the 354 reply.
    std::unique_ptr<Client> StartData(const char* from = "<s@x>") {
        // The from text goes behind "MAIL FROM:" unchanged, so it may carry parameters such as
        // SIZE=10. The replies to MAIL and RCPT aren't checked here; a refusal of either makes the
        // 354 check fail.
        auto client = ConnectAndGreet();
        client->Command(std::string("MAIL FROM:") + from);
        client->Command("RCPT TO:<r@x>");
        EXPECT_EQ(client->Command("DATA"),
                  "354 enter mail, end with \".\" on a line by itself\r\n");
        return client;
    }

    TempDir dir;
    std::string target;  // the file MailStart names, when set
    bool append = false;
};

TEST_F(DataPhase, DataNeedsSenderAndRecipient) {
    auto client = ConnectAndGreet();
    EXPECT_EQ(client->Command("DATA"), "503 need MAIL command first\r\n");
    client->Command("MAIL FROM:<s@x>");
    EXPECT_EQ(client->Command("DATA"), "503 need recepient first\r\n");
    // MailStart must wait for a complete envelope, or the host would be asked to name a file for a
    // message that can't come.
    EXPECT_FALSE(recorder.Has("MailStart"));
}

TEST_F(DataPhase, StoredFileHoldsTheLinesWithDotsRemovedAndAClosingLineEnd) {
    target = dir.File("m.eml");
    auto client = StartData();
    client->Send("A\r\nB\r\n");
    EXPECT_EQ(client->Command("."), "250 message accepted for delivery\r\n");
    // The last CR LF is the closing line end the component adds, even though the data already
    // ended with one.
    EXPECT_EQ(ReadFile(target), "A\r\nB\r\n\r\n");

    auto second = StartData();
    // One leading dot is removed from a line, so "..two dots" keeps one and ". space" keeps none.
    // A bare LF ends a line too and is stored as CR LF. Command words inside the data are plain
    // text. The target is the same as before and append is off, so this message replaces the
    // first.
    second->Send("..two dots\r\n. space\r\n\r\nFrom me\r\nbare lf\nQUIT\r\nRSET\r\nHELO x\r\n");
    EXPECT_EQ(second->Command("."), "250 message accepted for delivery\r\n");
    EXPECT_EQ(ReadFile(target),
              ".two dots\r\n space\r\n\r\nFrom me\r\nbare lf\r\nQUIT\r\nRSET\r\nHELO x\r\n\r\n");
    EXPECT_EQ(second->Command("NOOP"), "250 OK\r\n") << "the session goes on after the data";
}

TEST_F(DataPhase, FromLineStartsTheFileWithTheBareSenderAndTheUtcTime) {
    server->put_AddFromLine(VARIANT_TRUE);
    target = dir.File("m.eml");
    // Each pair is the text given to MAIL and the name expected in the From line: angle brackets
    // and parameters are dropped, and the empty sender becomes MAILER-DAEMON.
    const std::vector<std::pair<const char*, std::string>> senders = {
        {"<a@b.c> BODY=8BITMIME", "a@b.c"},
        {"<>", "MAILER-DAEMON"},
        {"<> SIZE=10", "MAILER-DAEMON"},
        {"a@b.c SIZE=10", "a@b.c"},
    };
    for (const auto& [from, bare] : senders) {
        auto client = StartData(from);
        client->Send("A\r\nB\r\n");
        client->Command(".");
        const std::string file = ReadFile(target);
        const std::string prefix = "From " + bare + " ";
        ASSERT_EQ(file.substr(0, prefix.size()), prefix) << from;
        const size_t end = file.find("\r\n");
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(file.substr(end + 2), "A\r\nB\r\n\r\n");
        // The asctime form, from gmtime: "Www Mmm dd hh:mm:ss yyyy".
        const std::string date = file.substr(prefix.size(), end - prefix.size());
        // The clock is read after the message was stored, so only the weekday, month, day and year
        // are compared with it. The time of day is checked by its length and its colons at offsets
        // 13 and 16.
        const time_t now = time(nullptr);
        tm utc{};
        gmtime_r(&now, &utc);
        char expected[64];
        // %e pads a one-digit day with a space as asctime does, which keeps the date at 24
        // characters.
        std::strftime(expected, sizeof(expected), "%a %b %e %H:%M:%S %Y", &utc);
        ASSERT_EQ(date.size(), 24u) << date;
        EXPECT_EQ(date.substr(0, 11), std::string(expected).substr(0, 11)) << from;
        EXPECT_EQ(date.substr(13, 1), ":");
        EXPECT_EQ(date.substr(16, 1), ":");
        EXPECT_EQ(date.substr(20), std::to_string(utc.tm_year + 1900));
    }
}

TEST_F(DataPhase, WithTheFromLineBodyLinesAreQuotedTheMboxrdWay) {
    target = dir.File("m.eml");
    const std::string sent =
        "From here\r\n>From there\r\n>>From x\r\n.From dot\r\n From space\r\nFrom\r\n"
        ">From:\r\nfrom lower\r\n";
    // A line gains one ">" when it starts with any number of ">" and then "From" and a space. The
    // dot is removed first, so ".From dot" becomes "From dot" and is then quoted. A bare "From",
    // ">From:", a leading space and lower case don't match.
    const std::string quoted =
        ">From here\r\n>>From there\r\n>>>From x\r\n>From dot\r\n From space\r\nFrom\r\n"
        ">From:\r\nfrom lower\r\n\r\n";
    for (const bool fromLine : {true, false}) {
        server->put_AddFromLine(fromLine ? VARIANT_TRUE : VARIANT_FALSE);
        auto client = StartData();
        client->Send(sent);
        EXPECT_EQ(client->Command("."), "250 message accepted for delivery\r\n");
        std::string file = ReadFile(target);
        // Cuts off the separator line the component wrote, whose date changes from run to run.
        if (fromLine) file = file.substr(file.find("\r\n") + 2);
        const std::string plain =
            "From here\r\n>From there\r\n>>From x\r\nFrom dot\r\n From space\r\nFrom\r\n"
            ">From:\r\nfrom lower\r\n\r\n";
        EXPECT_EQ(file, fromLine ? quoted : plain) << "AddFromLine " << fromLine;
    }
}

// ExactMessageBytes leaves out the closing CR LF; FileHandle is written
// through from its offset and stays open (the host closes it).
TEST_F(DataPhase, HostDescriptorAndExactBytes) {
    ComPtr<IovtSmtpServer3> server3;
    ASSERT_TRUE(SUCCEEDED(server.As(&server3)));
    const std::string path = dir.File("held.eml");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Nine bytes of the host's own text, which the message must follow and not overwrite.
    ASSERT_EQ(write(fd, "Head: 1\r\n", 9), 9);
    recorder.mailStart = [fd](ISmtpUser* u) {
        ComPtr<ISmtpMessage> m;
        u->get_Message(m.put());
        ComPtr<ISmtpMessage3> m3;
        ASSERT_TRUE(SUCCEEDED(m.As(&m3)));
        m3->put_FileHandle(fd);
    };
    for (const bool exact : {true, false}) {
        SCOPED_TRACE(exact);
        server3->put_ExactMessageBytes(exact ? VARIANT_TRUE : VARIANT_FALSE);
        // The previous round left its message in the file and moved the descriptor's offset. Both
        // go back to 9, since shortening a file doesn't move the offset.
        ASSERT_EQ(ftruncate(fd, 9), 0);
        ASSERT_EQ(lseek(fd, 9, SEEK_SET), 9);
        auto client = StartData();
        client->Send("..dot\r\nlast\r\n");
        EXPECT_EQ(client->Command("."), "250 message accepted for delivery\r\n");
        EXPECT_EQ(ReadFile(path),
                  std::string("Head: 1\r\n.dot\r\nlast\r\n") + (exact ? "" : "\r\n"));
        // On a closed descriptor F_GETFD would return -1, so getting the flag back proves it is
        // still open. The test closes it itself after the loop.
        EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC) << "the host's descriptor was closed";
    }
    close(fd);
}

TEST_F(DataPhase, FileAppendCollectsMessagesOrReplacesTheFile) {
    target = dir.File("mbox");
    append = true;
    auto client = StartData();
    // The body line and the closing dot go out together, so the reply read here is the one to the
    // end of the data.
    client->Command("one\r\n.");
    client->Command("MAIL FROM:<s@x>");
    client->Command("RCPT TO:<r@x>");
    client->Command("DATA");
    client->Command("two\r\n.");
    EXPECT_EQ(ReadFile(target), "one\r\n\r\ntwo\r\n\r\n");

    append = false;
    // The target still holds two messages; with append off they must give way to the third.
    auto replacing = StartData();
    replacing->Command("three\r\n.");
    EXPECT_EQ(ReadFile(target), "three\r\n\r\n");
}

// With FileAppend, a message that data reached but that is not kept (the
// component refuses it, or loses its client) leaves the file as it was:
// exactly the messages accepted before, From lines included. The messages
// are larger than the file's buffer, so that their data had reached the
// file. A host's own Deny leaves the file to the host.
TEST_F(DataPhase, AnAppendedFileHoldsOnlyTheMessagesAcceptedBefore) {
    ComPtr<IovtSmtpServer2> server2;
    ASSERT_EQ(server.As(&server2), S_OK);
    server2->put_MaxMessageSize(100000);
    target = dir.File("mbox");
    append = true;
    // Built from lines of 100 bytes. It has to exceed both the file's buffer and the limit of
    // 100000, so that the 552 case fails after data was written.
    std::string big;
    while (big.size() < 2 * MessageFile::kBufferSize) big += std::string(98, 'b') + "\r\n";
    const std::string nul = std::string("a NUL ") + '\0' + " here\r\n";
    const struct {
        const char* what;
        std::function<void(Client&)> end;
    } ends[] = {
        {"552 past MaxMessageSize",
         [&](Client& c) {
             c.Send(big);
             EXPECT_EQ(c.Command("."), "552 Message size exceeds fixed maximum message size\r\n");
         }},
        {"554 a NUL byte",
         [&](Client& c) {
             // 90000 bytes are 900 whole lines and stay below the limit, so the NUL line alone
             // causes the refusal.
             c.Send(big.substr(0, 90000) + nul);
             EXPECT_EQ(c.Command("."),
                       "554 Transaction failed: line too long or NUL byte in message data\r\n");
         }},
        {"the client is lost",
         [&](Client& c) {
             // Counted beforehand because sessions of earlier cases have raised the event as well.
             const size_t gone = recorder.CountOf("Disconnected");
             c.Send(big.substr(0, 90000));
             c.Close();
             EXPECT_TRUE(PumpUntil([&] { return recorder.CountOf("Disconnected") > gone; }));
         }},
        {"the client stalls until the idle time-out",
         [&](Client& c) {
             // Takes effect for a session that is already in its data phase. It is set back to 120
             // at the end so that the cases after this one aren't cut short.
             server->put_Timeout(1);
             c.Send(big.substr(0, 90000));
             EXPECT_EQ(c.ReadReply(3000), "421 timeout value exceeded... bye...\r\n");
             EXPECT_TRUE(c.WaitClosed());
             server->put_Timeout(120);
         }},
    };
    for (const bool fromLine : {false, true}) {
        SCOPED_TRACE(fromLine ? "with From lines" : "without From lines");
        server->put_AddFromLine(fromLine ? VARIANT_TRUE : VARIANT_FALSE);
        std::remove(target.c_str());
        auto first = StartData();
        EXPECT_EQ(first->Command("first\r\n."), "250 message accepted for delivery\r\n");
        // The state each failed message must restore byte for byte, with its From line in the
        // second round.
        const std::string accepted = ReadFile(target);
        for (const auto& e : ends) {
            SCOPED_TRACE(e.what);
            auto client = StartData();
            e.end(*client);
            EXPECT_EQ(ReadFile(target), accepted);
        }
        // The host's Deny: what was written is the host's to keep or remove.
        recorder.mailReceived = [](ISmtpUser*, SmtpActions& action) { action = Deny; };
        auto denied = StartData();
        EXPECT_EQ(denied->Command("denied\r\n."), "550 could not accept message\r\n");
        // The denied message differs from the first only in its word, so the file grows by the
        // accepted size - 5 + 6. Without From lines that is 9 + 10 = 19 bytes. Sizes are compared
        // because the dates in two From lines may differ, though not in length.
        EXPECT_EQ(ReadFile(target).size(),
                  accepted.size() * 2 - std::string("first").size() + std::string("denied").size());
        // Removed again, or the second round's first message would be denied too.
        recorder.mailReceived = nullptr;
    }
}

TEST_F(DataPhase, TemporaryFileGoesAfterMailReceivedUnlessTheHostHoldsTheMessage) {
    std::string seen;
    std::string body;
    ComPtr<ISmtpMessage> kept;
    recorder.mailReceived = [&](ISmtpUser* u, SmtpActions&) {
        ComPtr<ISmtpMessage> m;
        u->get_Message(m.put());
        seen = Text(m.get(), &ISmtpMessage::get_Filename);
        body = Text(m.get(), &ISmtpMessage::get_Body);
        // Keeps the first message only. The second is released when the handler returns, which
        // lets its file go.
        if (!kept) kept = m;
    };
    auto client = StartData();
    client->Command("kept\r\n.");
    const std::string first = seen;
    EXPECT_NE(first.find("/SMT"), std::string::npos);
    EXPECT_EQ(body, "kept\r\n\r\n");
    EXPECT_TRUE(FileExists(first)) << "the host holds the message";

    client->Command("MAIL FROM:<s@x>");
    client->Command("RCPT TO:<r@x>");
    client->Command("DATA");
    client->Command("gone\r\n.");
    EXPECT_NE(seen, first);
    // By the time the client has its reply, the session has moved on from the message and its file
    // is gone.
    EXPECT_FALSE(FileExists(seen));
    // Gives up the last reference to the first message, and the temporary file is deleted with it.
    kept.Reset();
    EXPECT_FALSE(FileExists(first));
}

TEST_F(DataPhase, DenyKeepsTheMailboxCopyAndEmptiedCommandSkipsMailReceived) {
    target = dir.File("mbox");
    append = true;
    recorder.mailReceived = [](ISmtpUser*, SmtpActions& a) { a = Deny; };
    auto client = StartData();
    EXPECT_EQ(client->Command("refused\r\n."), "550 could not accept message\r\n");
    // Deny changes the reply but not the file: the appended text stays for the host to deal with.
    EXPECT_EQ(ReadFile(target), "refused\r\n\r\n");

    // Emptying the line makes the component drop the command: no reply is sent and MailReceived
    // isn't raised. Other commands pass through unchanged.
    recorder.command = [](ISmtpUser*, BSTR& c) {
        if (ToUtf8(c) == ".") SetText(c, "");
    };
    client->Command("MAIL FROM:<s@x>");
    client->Command("RCPT TO:<r@x>");
    client->Command("DATA");
    // Sent without waiting, since no reply will come. The NOOP after it shows that the next reply
    // on the connection is its own.
    client->Send("silent\r\n.\r\n");
    EXPECT_EQ(client->Command("NOOP"), "250 OK\r\n") << "the end of data got no reply";
    // The one event is from the denied message above.
    EXPECT_EQ(recorder.CountOf("MailReceived"), 1u);
    EXPECT_EQ(Text(FirstUser().get(), &ISmtpUser::get_Hostname), "127.0.0.1");
    ComPtr<ISmtpMessage> fresh;
    FirstUser()->get_Message(fresh.put());
    EXPECT_EQ(Text(fresh.get(), &ISmtpMessage::get_MailFrom), "") << "a fresh message";
}

// After each message the session's next one is new: empty envelope, no tag,
// no file, whether the host let the last one go or still holds it; a held
// message keeps what it had, and a temporary file goes with its message.
TEST_F(DataPhase, EveryMessageOfASessionStartsNewAndAHeldOneKeepsWhatItHad) {
    ComPtr<ISmtpMessage> held;
    bool hold = false;
    std::string tempFile;
    std::vector<std::string> notNew;
    // Runs at each MAIL, before the session has stored the new sender, so whatever the message
    // already holds must come from the one before it.
    recorder.mailFrom = [&](ISmtpUser* u, BSTR& from, SmtpActions&) {
        ComPtr<ISmtpMessage> m;
        u->get_Message(m.put());
        ComPtr<ISmtpMessage2> m2;
        m->QueryInterface(IID_ISmtpMessage2, m2.put_void());
        // Each variable starts at a value the check rejects, so a getter that leaves it unwritten
        // is noticed.
        LONG count = -1, size = -1;
        VARIANT_BOOL utf8 = VARIANT_TRUE, fileAppend = VARIANT_TRUE;
        VARIANT tag;
        VariantInit(&tag);
        m2->get_RecipientCount(&count);
        m2->get_Size(&size);
        m2->get_SmtpUtf8(&utf8);
        m->get_FileAppend(&fileAppend);
        m->get_Tag(&tag);
        if (Text(m.get(), &ISmtpMessage::get_MailFrom) != "" ||
            Text(m.get(), &ISmtpMessage::get_MailTo) != "" || count != 0 || size != 0 ||
            utf8 != VARIANT_FALSE || fileAppend != VARIANT_FALSE || tag.vt != VT_EMPTY ||
            Text(m.get(), &ISmtpMessage::get_Filename) != "") {
            notNew.push_back(ToUtf8(from));
        }
        VariantClear(&tag);
    };
    // Replaces the fixture's handler. Appending is switched on for every message, so it would show
    // up at the next MAIL if the setting were carried over.
    recorder.mailStart = [](ISmtpUser* u) {
        ComPtr<ISmtpMessage> m;
        u->get_Message(m.put());
        m->put_FileAppend(VARIANT_TRUE);  // into the temporary file the message makes itself
    };
    recorder.mailReceived = [&](ISmtpUser* u, SmtpActions&) {
        ComPtr<ISmtpMessage> m;
        u->get_Message(m.put());
        tempFile = Text(m.get(), &ISmtpMessage::get_Filename);
        VARIANT tag;
        VariantInit(&tag);
        tag.vt = VT_BSTR;
        tag.bstrVal = SysAllocString(u"tagged");
        m->put_Tag(tag);
        // Frees the test's own string. The held message must still return "tagged" later, so it
        // can't depend on this one.
        VariantClear(&tag);
        if (hold) held = m;
    };
    auto client = ConnectAndGreet();
    for (const char* from : {"<first@x>", "<second@x>", "<third@x>"}) {
        // The second MAIL follows a message that was let go and the third follows one that is
        // held, so both ways of starting anew are covered.
        hold = std::string(from) == "<second@x>";
        client->Command(std::string("MAIL FROM:") + from);
        client->Command("RCPT TO:<r1@x>");
        client->Command("RCPT TO:<r2@x>");
        client->Command("DATA");
        ASSERT_EQ(client->Command("body\r\n."), "250 message accepted for delivery\r\n");
        ASSERT_FALSE(tempFile.empty());
        // Only the held message still has its file once the reply has arrived.
        EXPECT_EQ(FileExists(tempFile), hold) << from;
    }
    EXPECT_EQ(notNew, std::vector<std::string>{});
    ASSERT_TRUE(held);
    // A third message has gone through the session since then and must not have changed the held
    // one.
    EXPECT_EQ(Text(held.get(), &ISmtpMessage::get_MailFrom), "<second@x>");
    VARIANT tag;
    VariantInit(&tag);
    held->get_Tag(&tag);
    ASSERT_EQ(tag.vt, VT_BSTR);
    EXPECT_EQ(std::u16string_view(tag.bstrVal), u"tagged");
    VariantClear(&tag);
}

TEST_F(DataPhase, UnopenableFileGetsTheTryLaterReplyAndKeepsTheEnvelope) {
    // The directory doesn't exist, so opening the file fails at DATA, before any 354 is sent.
    target = dir.File("no/such/dir/m.eml");
    auto client = ConnectAndGreet();
    client->Command("MAIL FROM:<s@x>");
    client->Command("RCPT TO:<r@x>");
    EXPECT_EQ(client->Command("DATA"), "451 unable to receive mail at this time, try later\r\n");
    SmtpUserStates state = StateNotConnected;
    FirstUser()->get_State(&state);
    EXPECT_EQ(state, StateLoggedIn);
    // The second DATA raises MailStart again, which hands over the corrected name. MAIL and RCPT
    // aren't repeated.
    target = dir.File("m.eml");
    EXPECT_EQ(client->Command("DATA").substr(0, 4), "354 ") << "DATA may be tried again";
}

TEST_F(DataPhase, AFailedWriteIsNeverAccepted) {
    // On Linux this device opens normally and fails each write for lack of space, so the client
    // gets its 354 and learns of the error only at the end of the data.
    target = "/dev/full";
    auto client = StartData();
    EXPECT_EQ(client->Command("lost\r\n."),
              "451 Requested action aborted: local error in processing\r\n");
    EXPECT_FALSE(recorder.Has("MailReceived"));
    EXPECT_EQ(client->Command("MAIL FROM:<s@x>"), "250 <s@x>... sender ok\r\n");
}

TEST_F(DataPhase, DotReachedThroughABareLineFeedIsBodyText) {
    target = dir.File("m.eml");
    struct Case {
        const char* sent;
        const char* stored;
    };
    // The dot follows a bare LF, ends with one, or both. In each case it counts as a line with its
    // leading dot removed, which leaves an empty line, and the command after it is stored as text.
    // Only a dot between two CR LF pairs ends the data.
    const std::vector<Case> cases = {
        {"a\n.\nMAIL FROM:<evil@x>\r\n", "a\r\n\r\nMAIL FROM:<evil@x>\r\n\r\n"},
        {"a\n.\r\nRCPT TO:<evil@x>\r\n", "a\r\n\r\nRCPT TO:<evil@x>\r\n\r\n"},
        {"a\r\n.\nQUIT\r\n", "a\r\n\r\nQUIT\r\n\r\n"},
    };
    for (const Case& c : cases) {
        auto client = StartData();
        client->Send(c.sent);
        EXPECT_EQ(client->Command("."), "250 message accepted for delivery\r\n") << c.sent;
        EXPECT_EQ(ReadFile(target), c.stored) << c.sent;
    }
    EXPECT_EQ(recorder.CountOf("MailFrom <evil"), 0u);
}

TEST_F(DataPhase, OnlyALineOfExactlyOneDotEndsTheData) {
    target = dir.File("m.eml");
    auto client = StartData();
    // A dot, a NUL and more bytes: body text, so the commands after it are too.
    client->Send(std::string("a\r\n.") + '\0' +
                 "x\r\nMAIL FROM:<evil@x>\r\nRCPT TO:<r@x>\r\nDATA\r\n");
    // Silence shows that neither the line with the NUL nor the commands behind it were answered.
    EXPECT_EQ(client->ReadFor(100), "");
    EXPECT_EQ(recorder.CountOf("MailFrom <evil"), 0u);
    EXPECT_EQ(client->Command("."),
              "554 Transaction failed: line too long or NUL byte in message data\r\n");
    // The DATA line inside the body must not have started a second message.
    EXPECT_EQ(recorder.CountOf("MailStart"), 1u);
}

TEST_F(DataPhase, DataThatCannotBeStoredWholeIsNotAccepted) {
    target = dir.File("m.eml");
    const std::string rejected =
        "554 Transaction failed: line too long or NUL byte in message data\r\n";
    // The longest line that is accepted. One more character in the first case below gets the
    // message refused.
    const std::string limit(32700, 'x');
    struct Case {
        std::string sent;
        std::string reply;
    };
    // Strings with a NUL give their length, 8 and 3, because a literal would stop at it. In the
    // last case a line of exactly 32700 characters and the byte 0xFF, which isn't valid UTF-8,
    // must be stored unchanged.
    const std::vector<Case> cases = {
        {"a\r\n" + limit + "y\r\nb\r\n", rejected},
        {std::string("a\0b\r\nc\r\n", 8), rejected},
        {std::string("\0\r\n", 3), rejected},
        {"a\r\n" + limit + "\r\n\xC3\xA9\xFF\r\n", "250 message accepted for delivery\r\n"},
    };
    for (const Case& c : cases) {
        auto client = StartData();
        client->Send(c.sent);
        EXPECT_EQ(client->Command(".", 5000), c.reply) << c.sent.size();
        EXPECT_EQ(client->Command("NOOP"), "250 OK\r\n") << "the data was read to its end";
        if (c.reply == rejected) {
            // A refused message may leave the part before the damage in the file, but never all
            // that was sent.
            EXPECT_LT(ReadFile(target).size(), c.sent.size()) << "nothing after the damage";
        } else {
            EXPECT_EQ(ReadFile(target), c.sent + "\r\n");
        }
    }
    EXPECT_EQ(recorder.CountOf("MailReceived"), 1u) << "only the whole message reached the host";
}

// Inside the Command event of the end of the data the host reads the code
// the component is about to refuse the message with, or 0 when it goes on
// to MailReceived.
TEST_F(DataPhase, TheEndOfDataTellsTheHostTheRefusalToCome) {
    ComPtr<IovtSmtpServer2> server2;
    ASSERT_EQ(server->QueryInterface(IID_IovtSmtpServer2, server2.put_void()), S_OK);
    // No case expects -1, so a handler that didn't run can't pass for a code of 0.
    LONG seen = -1;
    recorder.command = [&](ISmtpUser* u, BSTR& line) {
        if (ToUtf8(line) != ".") return;
        ComPtr<ISmtpMessage> m;
        u->get_Message(m.put());
        ComPtr<ISmtpMessage3> m3;
        ASSERT_EQ(m.As(&m3), S_OK);
        m3->get_DataError(&seen);
    };
    // Each row brings about one outcome: 0 for a whole message, 552 when 21 bytes meet a limit of
    // 10, 554 for the NUL, 451 for a device that can't be written. A maxSize of 0 also clears the
    // limit left by the row before.
    const struct {
        const char* file;
        LONG maxSize;
        std::string sent;
        LONG code;
        std::string reply;
    } cases[] = {
        {"m.eml", 0, "whole\r\n", 0, "250 message accepted for delivery\r\n"},
        {"m.eml", 10, "more than ten bytes\r\n", 552,
         "552 Message size exceeds fixed maximum message size\r\n"},
        {"m.eml", 0, std::string("a\0b\r\n", 5), 554,
         "554 Transaction failed: line too long or NUL byte in message data\r\n"},
        {"/dev/full", 0, "lost\r\n", 451,
         "451 Requested action aborted: local error in processing\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // An absolute path is used as it stands; other names are placed in the temporary
        // directory.
        target = c.file[0] == '/' ? c.file : dir.File(c.file);
        server2->put_MaxMessageSize(c.maxSize);
        seen = -1;
        auto client = StartData();
        client->Send(c.sent);
        EXPECT_EQ(client->Command("."), c.reply);
        EXPECT_EQ(seen, c.code);
        // The next message starts without it.
        ComPtr<ISmtpMessage> next;
        FirstUser()->get_Message(next.put());
        ComPtr<ISmtpMessage3> next3;
        ASSERT_EQ(next.As(&next3), S_OK);
        LONG fresh = -1;
        next3->get_DataError(&fresh);
        EXPECT_EQ(fresh, 0);
        // The next round asks FirstUser for its message, so this session has to be gone before
        // another client connects.
        client->Command("QUIT");
        ASSERT_TRUE(PumpUntil([&] { return UserCount() == 0; }));
    }
}

TEST_F(DataPhase, DataLinesKeepTheSessionAlivePastTimeout) {
    server->put_Timeout(1);
    target = dir.File("m.eml");
    auto client = StartData();
    // Four waits of 600 ms add up to 2.4 seconds, well past the time-out of one, while each single
    // gap stays below it. The session survives only if every data line restarts the clock.
    for (int i = 0; i < 4; ++i) {
        client->Send("line\r\n");
        EXPECT_EQ(client->ReadFor(600), "") << "no time-out while lines keep coming";
    }
    EXPECT_EQ(client->Command("."), "250 message accepted for delivery\r\n");
}

TEST_F(DataPhase, SessionEndingInTheDataLeavesWhatWasWritten) {
    target = dir.File("m.eml");
    auto client = StartData();
    client->Send("partial\r\n");
    // Gives the server time to take in the line before the file is read.
    client->ReadFor(50);
    {
        // Between notifications the file holds every line received so far.
        ComPtr<ISmtpMessage> message;
        // The inner block releases this reference before the connection is reset, so the test
        // itself doesn't keep the message alive.
        FirstUser()->get_Message(message.put());
        EXPECT_EQ(Text(message.get(), &ISmtpMessage::get_Body), "partial\r\n");
    }
    client->Reset();
    EXPECT_TRUE(PumpUntil([&] { return recorder.Has("Disconnected"); }));
    EXPECT_FALSE(recorder.Has("MailReceived"));
    EXPECT_EQ(UserCount(), 0);
    // Without FileAppend the partial text stays in the file, unlike in an appended one, where an
    // unfinished message is taken out again. No closing line end is added, since the data never
    // reached its end.
    EXPECT_EQ(ReadFile(target), "partial\r\n");
}

}  // namespace
}  // namespace ovt::test
