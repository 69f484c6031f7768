// CHUNKING: BDAT's counted chunks into the message file, refusals that still
// read their octets, and the commands between chunks.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ovt/text.h"
#include "support/session_dialog.h"
#include "support/smtp_test_support.h"

namespace ovt::test {
namespace {

using Events = std::vector<std::string>;

// Drives an SMTP session through pipelined BDAT dialogs and compares its replies, its events and
// the stored file. Chunk frames octets as a BDAT command, and Dialog opens a session with chunking
// on that writes to a file in its own temporary directory. Tests send an envelope and chunks in
// one string, so a chunk read too short or too long shows up as a wrong reply to whatever follows
// it. Settings changed after the session opens still apply, as long as that happens before the
// command that reads them.
const std::string kEnvelope = "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\n";
const std::string kAccepted = "250 message accepted for delivery\r\n";
const std::string kTooLarge = "552 Message size exceeds fixed maximum message size\r\n";

// Bytes of every value, lines of every kind: what DATA would change.
std::string Octets(size_t n) {
    // The two octets NUL and 0xFF need an explicit length, since a plain literal would end at the
    // NUL. The whole pattern is 28 octets long.
    const std::string kinds =
        ".\r\n..x\r\nFrom y\r\n\n\r" + std::string("\0\xff", 2) + "BDAT 1\r\n";
    std::string s;
    for (size_t i = 0; s.size() < n; ++i) {
        // Step i takes 1 to 7 octets starting at offset i % 28, then one octet of value i % 251.
        // Step 0 gives "." and 0x00, step 1 gives CR LF and 0x01, step 2 gives LF, two dots and
        // 0x02. Pieces thus break lines at many places.
        s += kinds.substr(i % kinds.size(), 1 + i % 7);
        s += static_cast<char>(i % 251);
    }
    // The last step may overshoot n, so the surplus is cut. For n = 0 the loop never runs and the
    // result is empty.
    s.resize(n);
    return s;
}

// Chunk("ab", true) gives "BDAT 2 LAST", CR LF and then "ab". Nothing is put after the octets, so
// the next command starts directly behind the last one; a line end added here would be read as
// part of that command.
std::string Chunk(const std::string& octets, bool last = false) {
    return "BDAT " + std::to_string(octets.size()) + (last ? " LAST" : "") + "\r\n" + octets;
}

// One open session and its message file. The member order matters: file is built from dir, so dir
// must be declared before it. A limit of 0 sets no maximum, as the 300000-octet message sent under
// it shows. The constructor finishes the settings before Open and drops the events of opening, so
// tests see just the events of their own commands.
struct Dialog {
    TempDir dir;
    SessionDialog d;
    std::string file = dir.File("m.eml");
    explicit Dialog(int32_t limit = 0) {
        smtp::SessionSettings& s = *d.host->settings;
        s.chunking = true;
        s.exactMessageBytes = true;
        s.maxMessageSize = limit;
        d.host->filename = NarrowToWide(file);
        d.Open();
        d.TakeEvents();
    }
    // The marker keeps a file that was never made apart from an empty one, which is what the empty
    // message must leave.
    std::string Stored() const { return FileExists(file) ? ReadFile(file) : "(none)"; }
};

TEST(Chunking, ChunksOfEverySizeAreStoredExactly) {
    const std::string big = Octets(300000);
    struct Case {
        const char* what;
        std::vector<std::string> chunks;  // the last one is sent with LAST
    };
    const Case cases[] = {
        {"an empty message", {""}},
        {"one octet", {"x"}},
        {"a message without a line end", {"no line end"}},
        {"three chunks, one empty", {Octets(1000), "", Octets(10)}},
        {"large chunks over many reads", {big.substr(0, 100000), big.substr(100000)}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Dialog t;
        std::string sent, bytes = kEnvelope, replies;
        for (size_t i = 0; i < k.chunks.size(); ++i) {
            const bool last = i + 1 == k.chunks.size();
            bytes += Chunk(k.chunks[i], last);
            sent += k.chunks[i];
            // A chunk before the last is answered with its own count, not the running total: 1000,
            // then 0 for the empty chunk.
            replies += last ? kAccepted
                            : "250 " + std::to_string(k.chunks[i].size()) + " octets received\r\n";
        }
        // Everything pipelined, then a command after the message.
        const std::string out = t.d.SendAll(bytes + "NOOP\r\n");
        EXPECT_EQ(out, "250 <a@b>... sender ok\r\n250 <c@d>... recipient ok\r\n" + replies +
                           "250 OK\r\n");
        // Compared inside EXPECT_TRUE so that a failure prints two sizes and not 300000 binary
        // octets.
        EXPECT_TRUE(t.Stored() == sent) << t.Stored().size() << " stored of " << sent.size();
        const Events events = t.d.TakeEvents();
        EXPECT_EQ(std::count(events.begin(), events.end(), "MailStart"), 1);
        EXPECT_EQ(std::count(events.begin(), events.end(), "StateChange 3 2"), 1);
        // NOOP comes after the message and raises the final event, so MailReceived has to be the
        // one before it.
        EXPECT_EQ(events[events.size() - 2], "MailReceived");
        EXPECT_EQ(t.d.session.transaction().size, 0) << "the transaction starts over";
    }
}

// A refused chunk still has its octets read: what follows them is the next
// command. Once the envelope is complete, a refusal ends the message.
TEST(Chunking, RefusedChunksAreReadAndTheStreamStaysInStep) {
    struct Case {
        const char* what;
        int32_t limit;
        std::string bytes;      // then "NOOP"
        std::string replies;    // before NOOP's
        std::string stored;     // when the message was received
        bool received = false;  // MailReceived raised
    };
    // Sent as a chunk's octets, this text would close the session if it were taken for a command,
    // and the reply to the closing NOOP would be missing.
    const std::string quit = "QUIT\r\n";
    // The limit covers the whole message: 100 octets pass, 101 fail, and 60 + 60 = 120 fail at the
    // second chunk. In the bad end marker case the count 4 is still readable, so the four octets
    // QUIT are skipped and the CR LF behind them draws no reply. DATA between chunks is refused
    // without ending the message, so "ab" and "cd" still join; after a refused chunk or RSET the
    // next BDAT needs a new MAIL.
    const Case cases[] = {
        {"no MAIL", 0, Chunk(quit, true), "503 need MAIL command first\r\n", "(none)"},
        {"no recipient", 0, "MAIL FROM:<a@b>\r\n" + Chunk(quit, true) + Chunk("x", true),
         "250 <a@b>... sender ok\r\n503 need RCPT command first\r\n503 need RCPT command first\r\n",
         "(none)"},
        {"the first chunk over the limit", 100, kEnvelope + Chunk(std::string(101, 'q'), true),
         "250 <a@b>... sender ok\r\n250 <c@d>... recipient ok\r\n" + kTooLarge, "(none)"},
        {"a later chunk over the limit, then the pipelined rest", 100,
         kEnvelope + Chunk(std::string(60, 'a')) + Chunk(std::string(60, quit[0])) +
             Chunk("x", true),
         "250 <a@b>... sender ok\r\n250 <c@d>... recipient ok\r\n250 60 octets received\r\n" +
             kTooLarge + "503 need MAIL command first\r\n",
         std::string(60, 'a')},
        {"exactly the limit", 100, kEnvelope + Chunk(std::string(100, 'a'), true),
         "250 <a@b>... sender ok\r\n250 <c@d>... recipient ok\r\n" + kAccepted,
         std::string(100, 'a'), true},
        {"a bad end marker ends the message", 0,
         kEnvelope + Chunk("ab") + "BDAT 4 LASTLY\r\n" + quit + Chunk("x", true),
         "250 <a@b>... sender ok\r\n250 <c@d>... recipient ok\r\n250 2 octets received\r\n"
         "501 Syntax: BDAT count [LAST]\r\n503 need MAIL command first\r\n",
         "ab"},
        {"DATA after BDAT", 0, kEnvelope + Chunk("ab") + "DATA\r\n" + Chunk("cd", true),
         "250 <a@b>... sender ok\r\n250 <c@d>... recipient ok\r\n250 2 octets received\r\n"
         "503 Only BDAT, RSET, NOOP or QUIT may follow BDAT\r\n" +
             kAccepted,
         "abcd", true},
        {"RSET between chunks discards the message", 0,
         kEnvelope + Chunk("ab") + "RSET\r\n" + Chunk("cd", true),
         "250 <a@b>... sender ok\r\n250 <c@d>... recipient ok\r\n250 2 octets received\r\n"
         "250 OK\r\n503 need MAIL command first\r\n",
         "ab"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Dialog t(k.limit);
        EXPECT_EQ(t.d.SendAll(k.bytes + "NOOP\r\n"), k.replies + "250 OK\r\n");
        if (k.received) {
            EXPECT_EQ(t.Stored(), k.stored);
        }
        const Events events = t.d.TakeEvents();
        EXPECT_EQ(std::count(events.begin(), events.end(), "MailReceived"), k.received ? 1 : 0);
        // Whether the message was kept, refused or discarded, the session must be ready for a new
        // MAIL with no chunked message open.
        EXPECT_EQ(t.d.session.state(), StateLoggedIn);
        EXPECT_FALSE(t.d.session.transaction().chunked);
    }
}

// A message not kept leaves an appended file as it was: refused past the
// limit after a chunk that was written, or discarded by RSET.
TEST(Chunking, AnAppendedFileKeepsOnlyWholeMessages) {
    const std::string big(70000, 'b');  // more than the file's buffer: written at once
    for (const std::string_view ending : {"552", "RSET"}) {
        SCOPED_TRACE(ending);
        Dialog t(100000);
        std::FILE* f = std::fopen(t.file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("kept\r\n", f);
        std::fclose(f);
        // Set before the first MAIL, so both the message that is kept and the one that is dropped
        // go to the end of the existing file.
        t.d.host->fileAppend = true;
        t.d.SendAll(kEnvelope + Chunk("first\r\n", true));
        const std::string before = t.Stored();
        EXPECT_EQ(before, "kept\r\nfirst\r\n");
        // 70000 + 40000 = 110000 octets pass the limit of 100000 only with the second chunk, when
        // the first has already reached the file and must be taken out again.
        const std::string rest =
            ending == "552" ? Chunk(std::string(40000, 'x'), true) : "RSET\r\n";
        const std::string out = t.d.SendAll(kEnvelope + Chunk(big) + rest);
        EXPECT_NE(out.find(ending == "552" ? kTooLarge : "250 OK\r\n"), std::string::npos) << out;
        EXPECT_EQ(t.Stored(), before);
    }
}

// Without a count the session can't tell where the octets end and the next command begins, so it
// answers 501 and disconnects, and NOOP gets no reply. A negative count and one of 19 digits are
// treated the same way.
TEST(Chunking, ACountThatCannotBeReadEndsTheSession) {
    for (const std::string line : {"BDAT", "BDAT x LAST", "BDAT -1", "BDAT 1234567890123456789"}) {
        SCOPED_TRACE(line);
        Dialog t;
        EXPECT_EQ(t.d.SendAll(kEnvelope + line + "\r\nNOOP\r\n"),
                  "250 <a@b>... sender ok\r\n250 <c@d>... recipient ok\r\n"
                  "501 Syntax: BDAT count [LAST]\r\n");
        const Events events = t.d.TakeEvents();
        EXPECT_NE(std::find(events.begin(), events.end(), "Disconnected"), events.end());
    }
}

TEST(Chunking, QuitBetweenChunksDiscardsTheMessage) {
    Dialog t;
    t.d.host->filename.clear();  // a temporary file of the component's
    t.d.SendAll(kEnvelope + Chunk("abc"));
    // The name is taken while the message is open, because NewTransaction below replaces the
    // transaction that holds it.
    const std::string temporary = WideToNarrow(t.d.session.transaction().filename());
    EXPECT_TRUE(FileExists(temporary));
    EXPECT_EQ(t.d.SendAll("QUIT\r\n"), "221 bye closing connection\r\n");
    const Events events = t.d.TakeEvents();
    EXPECT_EQ(std::count(events.begin(), events.end(), "MailReceived"), 0);
    t.d.session.Close();
    t.d.session.NewTransaction();
    EXPECT_FALSE(FileExists(temporary));
}

TEST(Chunking, EhloOffersChunkingAndBinaryMime) {
    struct Case {
        bool chunking, binaryMime;
        const char* lines;
    };
    // BINARYMIME is offered only together with CHUNKING, so binaryMime alone adds no line.
    // 8BITMIME stays last, with a space after its code to end the reply.
    for (const Case& k :
         {Case{false, false, ""}, Case{false, true, ""}, Case{true, false, "250-CHUNKING\r\n"},
          Case{true, true, "250-CHUNKING\r\n250-BINARYMIME\r\n"}}) {
        SessionDialog d;
        d.host->authentication = AuthInvalid;
        d.host->settings->chunking = k.chunking;
        d.host->settings->binaryMime = k.binaryMime;
        d.session.hostname = u"h";
        d.Open();
        EXPECT_EQ(d.Send("EHLO c\r\n"),
                  "250-mail.test Hello c [h], nice to meet you\r\n250-EXPN\r\n250-HELP\r\n"
                  "250-PIPELINING\r\n" +
                      std::string(k.lines) + "250 8BITMIME\r\n");
        if (!k.chunking) {
            EXPECT_EQ(d.Send("BDAT 1 LAST\r\n"), "500 Command unrecognized: \"BDAT\"\r\n");
        }
    }
    // BODY=BINARYMIME data comes only by BDAT.
    Dialog t;
    t.d.host->settings->binaryMime = true;
    // The refused DATA leaves the envelope in place, so the BDAT behind it completes the same
    // message. The length 2 keeps the NUL in the chunk.
    EXPECT_EQ(t.d.SendAll("MAIL FROM:<a@b> BODY=BINARYMIME\r\nRCPT TO:<c@d>\r\nDATA\r\n" +
                          Chunk(std::string("\x00\x01", 2), true)),
              "250 <a@b> BODY=BINARYMIME... sender ok\r\n250 <c@d>... recipient ok\r\n"
              "503 BODY=BINARYMIME needs BDAT\r\n" +
                  kAccepted);
}

// With AddFromLine the chunks are quoted the mboxrd way, wherever they
// break a line.
TEST(Chunking, FromLinesAreQuotedAcrossChunks) {
    Dialog t;
    t.d.host->settings->addFromLine = true;
    t.d.host->settings->exactMessageBytes = false;
    // Joined, the chunks read "From x", ">>From y", "From" and ">". The first two lines gain one
    // ">" each although their starts are split between chunks; "From" has no space after it and
    // stays as it is. With exactMessageBytes off, a CR LF closes the unfinished last line.
    t.d.SendAll(kEnvelope + Chunk("Fr") + Chunk("om x\r\n>") + Chunk(">From y\r\nFrom") +
                Chunk("\r\n>", true));
    const std::string stored = t.Stored();
    EXPECT_EQ(stored.substr(0, 7), "From a@");
    EXPECT_EQ(stored.substr(stored.find("\r\n") + 2), ">From x\r\n>>>From y\r\nFrom\r\n>\r\n");
}

TEST(Chunking, RepliesWithEnhancedStatusCodes) {
    Dialog t(10);
    t.d.host->settings->enhancedStatusCodes = true;
    t.d.SendAll(kEnvelope);
    // With a limit of 10, "ab" and "cd" make 4 octets and pass, "e" finds no open message, and 11
    // octets in a new message are too many.
    EXPECT_EQ(t.d.SendAll(Chunk("ab") + "DATA\r\n" + Chunk("cd", true) + Chunk("e", true) +
                          kEnvelope + Chunk(std::string(11, 'x'), true)),
              "250 2.0.0 2 octets received\r\n"
              "503 5.5.1 Only BDAT, RSET, NOOP or QUIT may follow BDAT\r\n"
              "250 2.0.0 message accepted for delivery\r\n"
              "503 5.5.1 need MAIL command first\r\n"
              "250 2.1.0 <a@b>... sender ok\r\n250 2.1.5 <c@d>... recipient ok\r\n"
              "552 5.3.4 Message size exceeds fixed maximum message size\r\n");
}

// A chunk before the last gets a single reply. The last one gets a reply for each of the two
// recipients, whether the message is accepted or refused.
TEST(Chunking, OverLmtpTheLastChunkIsAnsweredForEachRecipient) {
    Dialog t;
    t.d.host->settings->lmtp = true;
    t.d.SendAll("LHLO c\r\n" + kEnvelope + "RCPT TO:<e@f>\r\n");
    EXPECT_EQ(t.d.SendAll(Chunk("ab") + Chunk("cd", true)),
              "250 2 octets received\r\n" + kAccepted + kAccepted);
    t.d.SendAll(kEnvelope + "RCPT TO:<e@f>\r\n");
    // Lowered after the envelope: the first chunk's 2 octets fit within 3, the total of 4 doesn't.
    t.d.host->settings->maxMessageSize = 3;
    EXPECT_EQ(t.d.SendAll(Chunk("ab") + Chunk("cd", true)),
              "250 2 octets received\r\n" + kTooLarge + kTooLarge);
}

}  // namespace
}  // namespace ovt::test
