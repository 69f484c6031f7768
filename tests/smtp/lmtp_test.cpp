// LMTP: LHLO in place of HELO and EHLO, and one reply per accepted recipient
// after the data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovt/text.h"
#include "support/dispatch_calls.h"
#include "support/session_dialog.h"
#include "support/session_fixture.h"
#include "support/smtp_test_support.h"

namespace ovt::test {
namespace {

// Tests LMTP at two levels: first through a SessionDialog, where a test sets the host's answers
// directly and reads the replies as strings, then through a client connected to the COM server.
// The dialog tests fix which greeting verb is known and how the replies after the data are built
// from the host's verdict and the recipientReplies it leaves on the transaction. The server tests
// set the same replies through ISmtpMessage3, inside the MailReceived event or later while the
// verdict is deferred. The lmtp setting is put in place before the session opens, and replies are
// indexed from 0 over the accepted recipients.
TEST(Lmtp, LhloTakesThePlaceOfHeloAndEhlo) {
    const std::string extensions = "250-mail.test Hello c [10.0.0.1], nice to meet you\r\n";
    struct Case {
        bool lmtp;
        std::string line;
        std::string reply;
    };
    const Case cases[] = {
        {true, "LHLO c", extensions},
        {true, "EHLO c", "500 Command unrecognized: \"EHLO\"\r\n"},
        {true, "HELO c", "500 Command unrecognized: \"HELO\"\r\n"},
        {true, "LHLO", "501 LHLO requires domain address\r\n"},
        {false, "LHLO c", "500 Command unrecognized: \"LHLO\"\r\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        SessionDialog d;
        d.host->settings->lmtp = k.lmtp;
        d.session.hostname = u"10.0.0.1";
        d.Open();
        const std::string reply = d.Send(k.line + "\r\n");
        // Only the start is compared, because the LHLO case holds just the first line of a reply
        // that goes on with the extensions.
        EXPECT_EQ(reply.substr(0, k.reply.size()), k.reply);
        // The whole reply is checked against a second session with the same hostname and the lmtp
        // setting left alone, so the verb is the only difference between them.
        if (k.reply == extensions) {
            SessionDialog smtp;
            smtp.session.hostname = u"10.0.0.1";
            smtp.Open();
            EXPECT_EQ(reply, smtp.Send("EHLO c\r\n")) << "LHLO's reply is EHLO's";
        }
    }
    // A repeated LHLO is refused in words that name LHLO, where a plain SMTP session names
    // HELO/EHLO.
    SessionDialog d;
    d.host->settings->lmtp = true;
    d.Open();
    d.Send("LHLO c\r\n");
    EXPECT_EQ(d.Send("LHLO c\r\n"), "503 Duplicate LHLO command.\r\n");
}

// Three recipients asked for, the second refused at RCPT: the two accepted
// get one reply each after the data, in order.
TEST(Lmtp, OneReplyPerAcceptedRecipientAfterTheData) {
    TempDir dir;
    const std::string accepted = "250 message accepted for delivery\r\n";
    struct Case {
        const char* what;
        // Decides the reply of each recipient whose own entry is empty or absent.
        SmtpActions verdict;
        std::vector<std::string> recipientReplies;  // set by the host in MailReceived
        std::string data;
        std::string replies;
        bool codes = false;
    };
    // An entry wins over the verdict, recipient by recipient. With Allow and {"", "550 ..."} the
    // first recipient gets the general 250 and the second its 550; with Deny and {"452 ...", "250
    // ..."} the second is still told 250.
    const Case cases[] = {
        {"accepted for all", Allow, {}, "x\r\n.", accepted + accepted},
        {"refused for all",
         Deny,
         {},
         "x\r\n.",
         "550 could not accept message\r\n550 could not accept message\r\n"},
        {"the last recipient refused by the host",
         Allow,
         {"", "550 5.1.1 <e@f> no mailbox here"},
         "x\r\n.",
         accepted + "550 5.1.1 <e@f> no mailbox here\r\n"},
        {"each recipient its own",
         Deny,
         {"452 4.2.2 over quota", "250 2.0.0 ok"},
         "x\r\n.",
         "452 4.2.2 over quota\r\n250 2.0.0 ok\r\n"},
        {"over the size limit, without asking the host",
         Allow,
         {"250 never"},
         std::string(300, 'x') + "\r\n.",
         "552 Message size exceeds fixed maximum message size\r\n"
         "552 Message size exceeds fixed maximum message size\r\n"},
        {"with enhanced status codes",
         Allow,
         {"", "451 4.3.0 later"},
         "x\r\n.",
         "250 2.0.0 message accepted for delivery\r\n451 4.3.0 later\r\n",
         true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        SessionDialog d;
        smtp::SessionSettings& s = *d.host->settings;
        s.lmtp = true;
        // A limit of 100 lets the short body through and stops the 300-byte line. That case also
        // sets "250 never", which would show up in the replies if the host were asked.
        s.maxMessageSize = 100;
        s.enhancedStatusCodes = k.codes;
        d.host->filename = NarrowToWide(dir.File("m.eml"));
        d.host->receivedAnswer = k.verdict;
        d.host->onMailReceived = [&k](smtp::Transaction& t) {
            t.recipientReplies = k.recipientReplies;
        };
        d.Open();
        d.Send("LHLO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\n");
        // Deny holds for this one RCPT only. The refused <no@x> takes no index, so entry 1 of
        // recipientReplies belongs to <e@f>, although it was the third asked for.
        d.host->mailToAnswer = Deny;
        d.Send("RCPT TO:<no@x>\r\n");
        d.host->mailToAnswer = Allow;
        d.Send("RCPT TO:<e@f>\r\nDATA\r\n");
        // The data ends in "." and the CR LF added here completes the closing line. The comparison
        // is exact, so a third reply for the refused recipient would fail it.
        EXPECT_EQ(d.Send(k.data + "\r\n"), k.replies);
        EXPECT_EQ(d.Send("NOOP\r\n").substr(0, 3), "250") << "the session goes on";
    }
}

// The host sets a recipient's reply through the message, early and late bound.
using LmtpServer = SessionTest;

TEST_F(LmtpServer, TheHostSetsRecipientRepliesThroughTheMessage) {
    ComPtr<IovtSmtpServer3> server3;
    ASSERT_TRUE(SUCCEEDED(server.As(&server3)));
    server3->put_Lmtp(VARIANT_TRUE);
    // One result per call, in call order. The list is compared as a whole at the end, so a call
    // added to the handler needs its entry there.
    std::vector<HRESULT> results;
    recorder.mailReceived = [&](ISmtpUser* u, SmtpActions&) {
        ComPtr<ISmtpMessage> m;
        u->get_Message(m.put());
        ComPtr<ISmtpMessage3> m3;
        ASSERT_TRUE(SUCCEEDED(m.As(&m3)));
        results.push_back(m3->put_RecipientReply(0, Bstr(u"250 2.1.5 first ok").get()));
        const DISPID id = IdOf(m3.get(), u"RecipientReply");
        const Variant value("550 5.1.1 second unknown");
        const Variant index(LONG{1});
        VARIANT args[2] = {value, index};  // the value, last argument first
        // A late-bound property put has to name its value DISPID_PROPERTYPUT. Of the two arguments
        // one is therefore named, and the index stays positional.
        DISPID named = DISPID_PROPERTYPUT;
        DISPPARAMS p{args, &named, 2, 1};
        results.push_back(
            m3->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &p, nullptr, nullptr, nullptr));
        // Outside the recipients, a 3xx or no code: refused.
        results.push_back(m3->put_RecipientReply(2, Bstr(u"250 x").get()));
        results.push_back(m3->put_RecipientReply(0, Bstr(u"354 go on").get()));
        results.push_back(m3->put_RecipientReply(0, Bstr(u"ok").get()));
        Variant v;
        // Reading index 1 back shows that the late-bound put reached the right recipient. That the
        // refused puts left index 0 alone shows in the first reply the client gets.
        results.push_back(Get(m3.get(), id, &v, {Variant(LONG{1})}));
        EXPECT_EQ(ToUtf8(v.bstrVal), "550 5.1.1 second unknown");
    };
    auto client = Connect();
    client->Command("LHLO c");
    client->Command("MAIL FROM:<a@b>");
    client->Command("RCPT TO:<c@d>");
    client->Command("RCPT TO:<e@f>");
    client->Command("DATA");
    client->Send("x\r\n.\r\n");
    // Each recipient's reply is a complete reply of its own, so two recipients take two reads.
    std::string replies = client->ReadReply();
    replies += client->ReadReply();
    EXPECT_EQ(replies, "250 2.1.5 first ok\r\n550 5.1.1 second unknown\r\n");
    EXPECT_EQ(results,
              (std::vector<HRESULT>{S_OK, S_OK, E_INVALIDARG, E_INVALIDARG, E_INVALIDARG, S_OK}));
}

// A verdict deferred in MailReceived: the host sets the recipients' replies
// later, before it completes; after DATA and after BDAT's last chunk.
TEST_F(LmtpServer, RecipientRepliesSetBeforeADeferredCompletion) {
    ComPtr<IovtSmtpServer3> server3;
    ASSERT_TRUE(SUCCEEDED(server.As(&server3)));
    server3->put_Lmtp(VARIANT_TRUE);
    server3->put_Chunking(VARIANT_TRUE);
    // Both outlive the event: the handler fills them, and the test finishes the verdict from
    // outside. A set held is also the sign that MailReceived has come.
    ComPtr<ISmtpUser3> held;
    ComPtr<ISmtpMessage3> message;
    recorder.mailReceived = [&](ISmtpUser* u, SmtpActions&) {
        ASSERT_TRUE(SUCCEEDED(ComPtr<ISmtpUser>(u).As(&held)));
        // From here the verdict comes from Complete, so the SmtpActions argument is left alone.
        ASSERT_EQ(held->Defer(), S_OK);
        ComPtr<ISmtpMessage> m;
        u->get_Message(m.put());
        ASSERT_TRUE(SUCCEEDED(m.As(&message)));
    };
    auto client = Connect();
    client->Command("LHLO c");
    for (const bool chunks : {false, true}) {
        SCOPED_TRACE(chunks ? "BDAT" : "DATA");
        client->Command("MAIL FROM:<a@b>");
        client->Command("RCPT TO:<c@d>");
        client->Command("RCPT TO:<e@f>");
        if (chunks) {
            // The 3 counts "x", CR and LF, so NOOP starts right after the chunk and no line with a
            // dot is needed. NOOP goes out in the same send to show that a pipelined command waits
            // for the verdict.
            client->Send("BDAT 3 LAST\r\nx\r\nNOOP\r\n");
        } else {
            client->Command("DATA");
            client->Send("x\r\n.\r\nNOOP\r\n");
        }
        ASSERT_TRUE(PumpUntil([&] { return static_cast<bool>(held); }));
        EXPECT_EQ(client->ReadFor(50), "") << "nothing is answered before the verdict";
        // Only the second recipient gets an entry; the first falls back on the Allow given to
        // Complete.
        ASSERT_EQ(message->put_RecipientReply(1, Bstr(u"452 4.2.2 over quota").get()), S_OK);
        message.Reset();
        ASSERT_EQ(held->Complete(Allow, nullptr), S_OK);
        // Without this the next round's wait would be satisfied by the user held from this one,
        // before its own event had come.
        held.Reset();
        std::string replies = client->ReadReply();
        replies += client->ReadReply();
        replies += client->ReadReply();
        EXPECT_EQ(replies,
                  "250 message accepted for delivery\r\n452 4.2.2 over quota\r\n250 OK\r\n")
            << "the pipelined NOOP after the message's replies";
    }
}

}  // namespace
}  // namespace ovt::test
