// The Received line: the protocol names of RFC 3848 and 6531, and a header
// that client text cannot break.
#include "handoff/received_header.h"

#include <gtest/gtest.h>

namespace ovt::host {
namespace {

// Checks how the facts of a session become a Received field. ReceivedProtocol chooses the word
// after "with", HeaderDate writes the time in the zone of the process, and ReceivedHeader joins
// both with client, host, id and recipient into one folded field. The tests fill ReceivedFacts by
// hand and compare text, so no connection is needed.
TEST(ReceivedHeader, NamesTheProtocolFromHowTheMessageCame) {
    // The name is put together from parts: S for TLS and then A for authentication follow the
    // base, so an extended session with both is ESMTPSA. With UTF-8 the base is UTF8SMTP or
    // UTF8LMTP, without the E.
    const struct {
        bool extended, lmtp, tls, auth, utf8;
        const char* name;
    } cases[] = {
        {false, false, false, false, false, "SMTP"},
        {true, false, false, false, false, "ESMTP"},
        {true, false, true, false, false, "ESMTPS"},
        {true, false, false, true, false, "ESMTPA"},
        {true, false, true, true, false, "ESMTPSA"},
        {true, true, false, false, false, "LMTP"},
        {true, true, true, true, false, "LMTPSA"},
        {true, false, true, false, true, "UTF8SMTPS"},
        {true, true, false, true, true, "UTF8LMTPA"},
        // Over implicit TLS a HELO client still speaks plain SMTP.
        {false, false, true, false, false, "SMTP"},
    };
    for (const auto& c : cases) {
        ReceivedFacts facts;
        facts.extended = c.extended;
        facts.lmtp = c.lmtp;
        // A tlsProtocol that is not empty is what marks a TLS session; there is no flag for it.
        if (c.tls) facts.tlsProtocol = "TLSv1.3";
        facts.authenticated = c.auth;
        facts.smtpUtf8 = c.utf8;
        EXPECT_EQ(ReceivedProtocol(facts), c.name) << c.name;
    }
}

TEST(ReceivedHeader, CarriesClientTlsIdRecipientAndDate) {
    ReceivedFacts facts;
    facts.helo = "client.example";
    facts.extended = true;
    facts.clientAddress = "192.0.2.7";
    facts.byHost = "mx.example.org";
    facts.tlsProtocol = "TLSv1.3";
    facts.tlsCipher = "TLS_AES_256_GCM_SHA384";
    facts.id = "s3.1";
    facts.recipients = {"user@example.org"};
    facts.when = 1798950000;
    // Taken from the function itself because the text depends on the time zone of the machine; the
    // form of the date has a test of its own.
    const std::string date = HeaderDate(facts.when);
    EXPECT_EQ(ReceivedHeader(facts),
              "Received: from client.example ([192.0.2.7])\r\n"
              "\t(using TLSv1.3 with cipher TLS_AES_256_GCM_SHA384)\r\n"
              "\tby mx.example.org (ovt-smtpd) with ESMTPS id s3.1\r\n"
              "\tfor <user@example.org>; " +
                  date + "\r\n");

    // Several recipients are not named; the date follows the id.
    facts.recipients = {"a@example.org", "b@example.org"};
    // Without a protocol the whole "(using ...)" line goes, even though tlsCipher is still set,
    // and ESMTPS becomes ESMTP. The client name set below goes in front of the address, and an
    // IPv6 address gets its tag.
    facts.tlsProtocol.clear();
    facts.clientAddress = "2001:db8::5";
    facts.clientName = "client.example";
    EXPECT_EQ(ReceivedHeader(facts),
              "Received: from client.example (client.example [IPv6:2001:db8::5])\r\n"
              "\tby mx.example.org (ovt-smtpd) with ESMTP id s3.1;\r\n"
              "\t" +
                  date + "\r\n");
}

TEST(ReceivedHeader, ClientTextCannotEndOrFoldTheField) {
    ReceivedFacts facts;
    facts.helo = "evil) (by forged\tname\x01]";
    // An address literal is what many clients give.
    ReceivedFacts literal;
    literal.helo = "[192.0.2.1]";
    literal.clientAddress = "192.0.2.1";
    // Square brackets are left as they are, so a literal comes through whole; by the same rule the
    // "]" of the forged name stays.
    EXPECT_TRUE(ReceivedHeader(literal).starts_with("Received: from [192.0.2.1] ([192.0.2.1])"));
    facts.clientAddress = "198.51.100.1";
    facts.byHost = "mx";
    facts.id = "s1.1";
    facts.recipients = {"x>; Mon, 1 Jan 2001 00:00:00 +0000\r\nX-Injected: yes"};
    const std::string header = ReceivedHeader(facts);
    EXPECT_EQ(header.find("X-Injected: yes\r\n"), std::string::npos) << header;
    // The ")", the space and the "(" after "evil" become three question marks; the later space,
    // the tab and the control character become one each. The comment in parentheses therefore
    // cannot be forged.
    EXPECT_NE(header.find("from evil?"
                          "??by?forged?name?] ([198.51.100.1])"),
              std::string::npos)
        << header;
    // The ">", ";" and space after "x" are replaced too, so the recipient cannot close its bracket
    // and begin a date of its own.
    EXPECT_NE(header.find("for <x?"
                          "??Mon,?1?Jan"),
              std::string::npos)
        << header;
    // Only the folds of the header itself end lines.
    size_t lines = 0;
    for (size_t at = header.find("\r\n"); at != std::string::npos;
         at = header.find("\r\n", at + 2)) {
        ++lines;
        // The last CR LF ends the field and has nothing after it. After each other one a tab must
        // follow, or the next line would be read as a new field.
        if (at + 2 < header.size()) {
            EXPECT_EQ(header[at + 2], '\t') << header;
        }
    }
    // The three are the "from", "by" and "for" lines; tlsProtocol is empty, so there is no TLS
    // line.
    EXPECT_EQ(lines, 3u) << header;
    // Without HELO the client is "unknown".
    facts.helo.clear();
    EXPECT_TRUE(ReceivedHeader(facts).starts_with("Received: from unknown ([198.51.100.1])"));
}

TEST(ReceivedHeader, DateIsTheRfc5322Form) {
    // 2027-01-03 04:40:00 UTC, in a zone of the test's choosing.
    setenv("TZ", "UTC", 1);
    // Makes the C library take in the changed TZ now, as localtime_r is not bound to look at it.
    tzset();
    EXPECT_EQ(HeaderDate(1798951200), "Sun, 03 Jan 2027 04:40:00 +0000");
    setenv("TZ", "EST5EDT", 1);
    tzset();
    // The same instant five hours west of UTC: 04:40 on Sunday is 23:40 on Saturday, so weekday,
    // day and offset must all change together.
    EXPECT_EQ(HeaderDate(1798951200), "Sat, 02 Jan 2027 23:40:00 -0500");
    // TZ belongs to the whole process, so it must not stay at EST5EDT for tests that run later.
    unsetenv("TZ");
    tzset();
}

}  // namespace
}  // namespace ovt::host
