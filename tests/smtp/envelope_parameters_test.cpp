// The arguments of MAIL and RCPT: StrictParameters, the DSN parameters and
// what the host sees of them.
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

struct Offer {
    bool strict = false;
    bool dsn = false;
    bool smtpUtf8 = false;
    int32_t maxSize = 0;
};

// One line after `before`, with its reply and the event it raised (empty: none).
struct Case {
    const char* what;
    Offer offer;
    std::vector<std::string> before;
    std::string line;
    std::string reply;
    std::string event;
};

void RunCases(const std::vector<Case>& cases) {
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        SessionDialog d;
        smtp::SessionSettings& s = *d.host->settings;
        s.strictParameters = k.offer.strict;
        s.dsn = k.offer.dsn;
        s.smtpUtf8 = k.offer.smtpUtf8;
        s.maxMessageSize = k.offer.maxSize;
        d.Open();
        for (const std::string& line : k.before) d.Send(line + "\r\n");
        d.TakeEvents();
        EXPECT_EQ(d.Send(k.line + "\r\n"), k.reply) << k.line;
        const std::vector<std::string> events = d.TakeEvents();
        EXPECT_EQ(events.size() > 1 ? events[1] : "", k.event) << k.line;
    }
}

constexpr Offer kStrict{true, false, false, 0};
constexpr Offer kStrictSized{true, false, false, 1000};
constexpr Offer kStrictUtf8{true, false, true, 0};
constexpr Offer kStrictDsn{true, true, false, 0};
constexpr Offer kDsn{false, true, false, 0};
const std::vector<std::string> kSender = {"MAIL FROM:<a@b.c>"};

TEST(StrictParameters, PathsAndParametersAsRfc5321GivesThem) {
    const std::string badSender = "501 Bad sender address syntax\r\n";
    const std::string badRecipient = "501 Bad recipient address syntax\r\n";
    RunCases({
        {"the host sees the path alone",
         kStrictSized,
         {},
         "MAIL FROM:<a@b.c> SIZE=10",
         "250 <a@b.c>... sender ok\r\n",
         "MailFrom <a@b.c>"},
        {"a null sender", kStrict, {}, "MAIL FROM:<>", "250 <>... sender ok\r\n", "MailFrom <>"},
        {"blanks after the colon",
         kStrict,
         {},
         "MAIL FROM: <a@b.c>",
         "250 <a@b.c>... sender ok\r\n",
         "MailFrom <a@b.c>"},
        {"a quoted local part",
         kStrict,
         {},
         "MAIL FROM:<\"a b\\\"c\"@b.c> BODY=8BITMIME",
         "250 <\"a b\\\"c\"@b.c>... sender ok\r\n",
         "MailFrom <\"a b\\\"c\"@b.c>"},
        {"a source route and an address literal",
         kStrict,
         {},
         "MAIL FROM:<@r.x,@s.y:a@[10.0.0.1]>",
         "250 <@r.x,@s.y:a@[10.0.0.1]>... sender ok\r\n",
         "MailFrom <@r.x,@s.y:a@[10.0.0.1]>"},
        {"no brackets", kStrict, {}, "MAIL FROM:a@b.c", badSender, ""},
        {"two at signs", kStrict, {}, "MAIL FROM:<a@@b.c>", badSender, ""},
        {"no domain", kStrict, {}, "MAIL FROM:<a>", badSender, ""},
        {"a label that starts with a hyphen", kStrict, {}, "MAIL FROM:<a@-b.c>", badSender, ""},
        {"an empty atom", kStrict, {}, "MAIL FROM:<a..b@c.d>", badSender, ""},
        {"text right after the path", kStrict, {}, "MAIL FROM:<a@b.c>x", badSender, ""},
        {"UTF-8 without SMTPUTF8 offered",
         kStrict,
         {},
         "MAIL FROM:<zo\xC3\xAB@b.c>",
         badSender,
         ""},
        {"a null recipient", kStrict, kSender, "RCPT TO:<>", badRecipient, ""},
        {"Postmaster without a domain", kStrict, kSender, "RCPT TO:<postMaster>",
         "250 <postMaster>... recipient ok\r\n", "MailTo <postMaster>"},
        {"a keyword not offered",
         kStrict,
         {},
         "MAIL FROM:<a@b.c> SIZE=10",
         "555 Unsupported parameter SIZE\r\n",
         ""},
        {"an unknown keyword",
         kStrict,
         {},
         "MAIL FROM:<a@b.c> X-TRACE=1",
         "555 Unsupported parameter X-TRACE\r\n",
         ""},
        {"DSN's keywords without DSN offered", kStrict, kSender, "RCPT TO:<c@d.e> NOTIFY=NEVER",
         "555 Unsupported parameter NOTIFY\r\n", ""},
        {"MAIL's keyword on RCPT", kStrictSized, kSender, "RCPT TO:<c@d.e> SIZE=1",
         "555 Unsupported parameter SIZE\r\n", ""},
        {"a keyword of bad syntax",
         kStrict,
         {},
         "MAIL FROM:<a@b.c> =x",
         "501 Syntax error in parameters\r\n",
         ""},
        {"a value of bad syntax",
         kStrictSized,
         {},
         "MAIL FROM:<a@b.c> SIZE=",
         "501 Syntax error in parameters\r\n",
         ""},
        {"a bad number",
         kStrictSized,
         {},
         "MAIL FROM:<a@b.c> SIZE=1x",
         "501 Bad SIZE parameter\r\n",
         ""},
        {"a body type not offered",
         kStrict,
         {},
         "MAIL FROM:<a@b.c> BODY=BINARYMIME",
         "501 Bad BODY parameter\r\n",
         ""},
        {"a parameter twice",
         kStrict,
         {},
         "MAIL FROM:<a@b.c> BODY=7BIT BODY=8BITMIME",
         "501 Duplicate BODY parameter\r\n",
         ""},
        {"SMTPUTF8 takes no value",
         kStrictUtf8,
         {},
         "MAIL FROM:<a@b.c> SMTPUTF8=yes",
         "501 Bad SMTPUTF8 parameter\r\n",
         ""},
        // RFC 6531 section 3.5: a non-ASCII address in a transaction that did
        // not declare SMTPUTF8.
        {"a UTF-8 sender without SMTPUTF8",
         kStrictUtf8,
         {},
         "MAIL FROM:<zo\xC3\xAB@b.c>",
         "553 Non-ASCII address requires SMTPUTF8\r\n",
         ""},
        {"a UTF-8 sender with SMTPUTF8",
         kStrictUtf8,
         {},
         "MAIL FROM:<zo\xC3\xAB@b.\xC3\xA4> SMTPUTF8",
         "250 <zo\xC3\xAB@b.\xC3\xA4>... sender ok\r\n",
         "MailFrom <zo\xC3\xAB@b.\xC3\xA4>"},
        {"a UTF-8 recipient in a transaction without SMTPUTF8", kStrictUtf8, kSender,
         "RCPT TO:<\xC3\xA4@d.e>", "553 Non-ASCII address requires SMTPUTF8\r\n", ""},
        {"a UTF-8 recipient in a transaction with SMTPUTF8",
         kStrictUtf8,
         {"MAIL FROM:<a@b.c> SMTPUTF8"},
         "RCPT TO:<\xC3\xA4@d.e>",
         "250 <\xC3\xA4@d.e>... recipient ok\r\n",
         "MailTo <\xC3\xA4@d.e>"},
    });
}

TEST(StrictParameters, LenientReadingIsAsBefore) {
    RunCases({
        {"parameters reach the host with the address",
         {},
         {},
         "MAIL FROM:<a@b.c> RET=HDRS X=1",
         "250 <a@b.c> RET=HDRS X=1... sender ok\r\n",
         "MailFrom <a@b.c> RET=HDRS X=1"},
        {"no brackets", {}, {}, "MAIL FROM:a@b.c", "250 a@b.c... sender ok\r\n", "MailFrom a@b.c"},
        {"RCPT's parameters too",
         {},
         kSender,
         "RCPT TO:<c@d.e> NOTIFY=BOGUS",
         "250 <c@d.e> NOTIFY=BOGUS... recipient ok\r\n",
         "MailTo <c@d.e> NOTIFY=BOGUS"},
    });
}

TEST(Dsn, ParametersAreCheckedAndKeptDecoded) {
    const std::string accepted = "250 <c@d.e>... recipient ok\r\n";
    RunCases({
        {"RET and ENVID",
         kStrictDsn,
         {},
         "MAIL FROM:<a@b.c> RET=hdrs ENVID=Q+2BQ",
         "250 <a@b.c>... sender ok\r\n",
         "MailFrom <a@b.c>"},
        {"RET of another kind",
         kDsn,
         {},
         "MAIL FROM:<a@b.c> RET=PART",
         "501 Bad RET parameter\r\n",
         ""},
        {"RET twice",
         kDsn,
         {},
         "MAIL FROM:<a@b.c> RET=FULL RET=HDRS",
         "501 Duplicate RET parameter\r\n",
         ""},
        {"ENVID with a broken hex pair",
         kDsn,
         {},
         "MAIL FROM:<a@b.c> ENVID=a+2",
         "501 Bad ENVID parameter\r\n",
         ""},
        {"ENVID with lower-case hex",
         kDsn,
         {},
         "MAIL FROM:<a@b.c> ENVID=a+2b",
         "501 Bad ENVID parameter\r\n",
         ""},
        {"ENVID that decodes to a line end",
         kDsn,
         {},
         "MAIL FROM:<a@b.c> ENVID=a+0D+0A",
         "501 Bad ENVID parameter\r\n",
         ""},
        {"ENVID of 101 characters",
         kDsn,
         {},
         "MAIL FROM:<a@b.c> ENVID=" + std::string(101, 'e'),
         "501 Bad ENVID parameter\r\n",
         ""},
        {"NOTIFY and ORCPT", kStrictDsn, kSender,
         "RCPT TO:<c@d.e> NOTIFY=success,Delay ORCPT=rfc822;c+2Bx@d.e", accepted, "MailTo <c@d.e>"},
        {"NEVER with another", kDsn, kSender, "RCPT TO:<c@d.e> NOTIFY=NEVER,SUCCESS",
         "501 Bad NOTIFY parameter\r\n", ""},
        {"NOTIFY with an empty item", kDsn, kSender, "RCPT TO:<c@d.e> NOTIFY=SUCCESS,",
         "501 Bad NOTIFY parameter\r\n", ""},
        {"NOTIFY without a value", kDsn, kSender, "RCPT TO:<c@d.e> NOTIFY",
         "501 Bad NOTIFY parameter\r\n", ""},
        {"ORCPT without its type", kDsn, kSender, "RCPT TO:<c@d.e> ORCPT=c@d.e",
         "501 Bad ORCPT parameter\r\n", ""},
        {"ORCPT that is not xtext", kDsn, kSender, "RCPT TO:<c@d.e> ORCPT=rfc822;+ZZ",
         "501 Bad ORCPT parameter\r\n", ""},
        {"ORCPT twice", kDsn, kSender, "RCPT TO:<c@d.e> ORCPT=rfc822;a ORCPT=rfc822;b",
         "501 Duplicate ORCPT parameter\r\n", ""},
        {"DSN's parameters on the wrong command, leniently", kDsn, kSender,
         "RCPT TO:<c@d.e> RET=FULL", "250 <c@d.e> RET=FULL... recipient ok\r\n",
         "MailTo <c@d.e> RET=FULL"},
    });

    // What the transaction keeps, and EHLO's offer.
    SessionDialog d;
    d.host->settings->dsn = true;
    d.host->settings->strictParameters = true;
    d.Open();
    EXPECT_NE(d.Send("EHLO c\r\n").find("\r\n250-DSN\r\n"), std::string::npos);
    d.Send("MAIL FROM:<a@b.c> RET=hdrs ENVID=Q+2BQ\r\n");
    d.Send("RCPT TO:<c@d.e>\r\n");
    d.Send("RCPT TO:<f@g.h> NOTIFY=success,Delay ORCPT=rfc822;c+2Bx@d.e\r\n");
    const smtp::Transaction& t = d.session.transaction();
    EXPECT_EQ(t.parameters.ret, smtp::DsnReturn::Headers);
    EXPECT_EQ(t.parameters.envId, "Q+Q");
    EXPECT_EQ(t.ParametersOfRecipient(0).notify, "");
    EXPECT_EQ(t.ParametersOfRecipient(1).notify, "SUCCESS,DELAY");
    EXPECT_EQ(t.ParametersOfRecipient(1).orcpt, "rfc822;c+x@d.e");
}

// The message shows them early and late bound; indexes outside the
// recipients are refused.
using DsnMessage = SessionTest;

TEST_F(DsnMessage, TheHostReadsTheParametersInMailReceived) {
    ComPtr<IovtSmtpServer3> server3;
    ASSERT_TRUE(SUCCEEDED(server.As(&server3)));
    server3->put_Dsn(VARIANT_TRUE);
    server->put_AddFromLine(VARIANT_FALSE);
    std::vector<std::string> seen;
    recorder.mailReceived = [&](ISmtpUser* u, SmtpActions&) {
        ComPtr<ISmtpMessage> m;
        u->get_Message(m.put());
        ComPtr<ISmtpMessage3> m3;
        ASSERT_TRUE(SUCCEEDED(m.As(&m3)));
        seen.push_back(Text(m3.get(), &ISmtpMessage3::get_Ret));
        seen.push_back(Text(m3.get(), &ISmtpMessage3::get_EnvId));
        for (const char16_t* name : {u"Notify", u"Orcpt"}) {
            const DISPID id = IdOf(m3.get(), name);
            for (LONG i = 0; i < 2; ++i) {
                Variant v;
                ASSERT_EQ(Get(m3.get(), id, &v, {Variant(i)}), S_OK);
                seen.push_back(ToUtf8(v.bstrVal));
            }
            Variant outside;
            EXPECT_EQ(Get(m3.get(), id, &outside, {Variant(LONG{2})}), E_INVALIDARG);
        }
    };
    auto client = ConnectAndGreet();
    client->Command("MAIL FROM:<a@b> RET=FULL ENVID=x+2By");
    client->Command("RCPT TO:<c@d> NOTIFY=FAILURE");
    client->Command("RCPT TO:<e@f> ORCPT=rfc822;e@f");
    client->Command("DATA");
    EXPECT_EQ(client->Command("x\r\n."), "250 message accepted for delivery\r\n");
    EXPECT_EQ(seen, (std::vector<std::string>{"FULL", "x+y", "FAILURE", "", "", "rfc822;e@f"}));
}

}  // namespace
}  // namespace ovt::test
