// The C++ facade (ovt/server.h): verdicts and replies from handlers on the
// wire, message files that appear only when accepted, errors as exceptions,
// and properties by name.
#include <gtest/gtest.h>

#include <filesystem>

#include "ovt/server.h"
#include "support/facade_support.h"

namespace ovt::test {
namespace {

// Each test hands StartFacade a lambda that installs handlers and properties on the ovt::Server,
// then talks plain SMTP to the port it gets back through a Client. What the handlers see goes into
// locals captured by reference, which the test compares once the replies are in. Those locals are
// declared before the Started object, so they outlive the server that may still call the handlers.
// Errors take two ways out: one thrown in a handler goes to on_error, one from the server's own
// calls is thrown as ovt::Error.
TEST(CppFacade, RecipientVerdictsReachTheWire) {
    struct Case {
        const char* address;
        const char* reply;  // its start
    };
    const Case cases[] = {
        {"<a@example.org>", "250 <a@example.org>... recipient ok"},
        {"<b@elsewhere.net>", "550 user <b@elsewhere.net> cannot receive mail"},
        {"<full@example.org>", "452 4.2.2 Mailbox full"},
        {"<renamed@example.org>", "250 2.1.5 Fine"},
        {"<throws@example.org>", "451 4.3.0 Local error in processing"},
    };
    std::vector<std::string> errors;
    Started s = StartFacade([&](ovt::Server& server) {
        // The return type must be spelled out: the branches return a literal, a std::string and a
        // bool, and each converts to Verdict.
        server.on_mail_to([](ovt::User&, std::string_view to) -> ovt::Verdict {
            if (to == "<full@example.org>") return "452 4.2.2 Mailbox full";
            if (to == "<renamed@example.org>") return std::string("250 2.1.5 Fine");
            if (to == "<throws@example.org>") throw std::runtime_error("no database");
            return to.ends_with("@example.org>");
        });
        server.on_error([&](const std::exception_ptr& e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                errors.push_back(x.what());
            }
        });
    });
    Client c(s.port);
    // The greeting is read first, or every later Command would get the reply to the one before it.
    c.ReadReply();
    c.Command("HELO client");
    c.Command("MAIL FROM:<s@example.org>");
    // All recipients share one transaction, so a refused one must not keep the next from being
    // judged.
    for (const Case& k : cases) {
        EXPECT_TRUE(c.Command(std::string("RCPT TO:") + k.address).starts_with(k.reply))
            << k.address;
    }
    EXPECT_EQ(errors, std::vector<std::string>{"no database"});
}

// store_in gives its path when a message starts, before any verdict, so names also grows for
// messages that leave no file.
TEST(CppFacade, StoredMessagesAppearOnlyWhenAccepted) {
    TempDir dir;
    const std::string mail = dir.File("new/mail");  // made by the first message
    std::vector<std::string> names;
    Started s = StartFacade([&](ovt::Server& server) {
        server.on_mail_start(
            [&](ovt::User& user) { names.push_back(user.message().store_in(mail)); });
        server.on_mail_received(
            [](ovt::User&, ovt::Message& m) { return m.mail_from() != "<refused@example.org>"; });
    });
    Client c(s.port);
    c.ReadReply();
    c.Command("HELO client");
    // Only the reply to the message body is returned. Command ends the line itself, so the body's
    // last line and the lone dot each get their line ending.
    auto send = [&](const std::string& from, const std::string& body) {
        c.Command("MAIL FROM:" + from);
        c.Command("RCPT TO:<r@example.org>");
        c.Command("DATA");
        return c.Command(body + "\r\n.");
    };
    EXPECT_TRUE(send("<a@example.org>", "Subject: one\r\n\r\nfirst").starts_with("250 "));
    EXPECT_TRUE(send("<refused@example.org>", "second").starts_with("550 "));
    EXPECT_TRUE(send("<b@example.org>", "third").starts_with("250 "));
    // A message cut off by the client's going away leaves nothing either.
    c.Command("MAIL FROM:<c@example.org>");
    c.Command("RCPT TO:<r@example.org>");
    c.Command("DATA");
    c.Send("half a message\r\n");
    // Gives the server time to take in the half message before the connection is reset.
    PumpFor(50);
    c.Reset();
    // The server learns of the reset only later, so this waits for the fourth name and for the
    // directory to hold two files.
    PumpUntil([&] { return names.size() == 4 && FilesIn(mail).size() == 2; }, 2000);
    // A file that turned up late would still be counted below.
    PumpFor(50);

    // The names are indexed below, in order of sending: 0 accepted, 1 refused, 2 accepted, 3 cut
    // off.
    ASSERT_EQ(names.size(), 4u);
    const std::vector<std::string> kept = FilesIn(mail);
    ASSERT_EQ(kept.size(), 2u) << "only the accepted messages, no temporary file";
    EXPECT_EQ(ReadFile(names[0]), "Subject: one\r\n\r\nfirst\r\n");
    EXPECT_EQ(ReadFile(names[2]), "third\r\n");
    EXPECT_NE(names[0], names[2]);
}

TEST(CppFacade, FailuresThrowWithCodeAndText) {
    Started first = StartFacade();
    // Constructing does not bind, so the clash on the port shows only in start().
    ovt::Server second("127.0.0.1", static_cast<int>(first.port));
    try {
        second.start();
        FAIL() << "a second listener on the port started";
    } catch (const ovt::Error& e) {
        // The code is a signed HRESULT, hence the cast. Its low word 0x2740 is the 10048 that
        // what() prints in decimal.
        EXPECT_EQ(static_cast<uint32_t>(e.code()), 0x800A2740u);
        EXPECT_EQ(e.text(), "Could not bind socket.");
        EXPECT_EQ(std::string(e.what()),
                  "cannot listen on 127.0.0.1:" + std::to_string(first.port) +
                      ": Could not bind socket. (error 10048)");
    }
    try {
        // The failed start leaves the object usable: properties are still checked one by one.
        second.set("MaxRecipients", -1);
        FAIL() << "a negative limit was taken";
    } catch (const ovt::Error& e) {
        EXPECT_EQ(e.code(), E_INVALIDARG);
    }
    EXPECT_THROW(second.set("NoSuchProperty", 1), ovt::Error);
}

TEST(CppFacade, PropertiesByNameAndTextHandlers) {
    Started s = StartFacade([](ovt::Server& server) {
        server.set("MyHostname", "mx.example.org");
        server.set("MaxRecipients", 7);
        server.set("SmtpUtf8", true);
        // NOOP becomes HELP; VRFY answers for one name only, EXPN for another.
        server.on_command([](ovt::User&, std::string_view line) -> std::optional<std::string> {
            // The returned text is run in place of the client's line, while nullopt leaves the
            // line as it came.
            if (line == "NOOP") return "HELP";
            return std::nullopt;
        });
        server.on_verify([](ovt::User& user, std::string_view who) -> std::optional<std::string> {
            if (who != "postmaster") return std::nullopt;
            return "Postmaster <postmaster@example.org> for " + user.address();
        });
        server.on_expand([](ovt::User&, std::string_view list) -> std::optional<std::string> {
            if (list != "staff") return std::nullopt;
            // Each line of the text becomes one reply line: "250-" before all but the last, "250 "
            // before the last.
            return "<ann@example.org>\n<bob@example.org>";
        });
    });
    EXPECT_EQ(s.server->get<std::string>("MyHostname"), "mx.example.org");
    // Property names are matched without regard to case.
    EXPECT_EQ(s.server->get<int>("maxrecipients"), 7);
    EXPECT_TRUE(s.server->get<bool>("SmtpUtf8"));
    EXPECT_EQ(s.server->port(), s.port);

    Client c(s.port);
    c.ReadReply();
    EXPECT_TRUE(c.Command("NOOP").starts_with("214-This is SMTP server running on mx.example.org"));
    EXPECT_EQ(c.Command("VRFY postmaster"),
              "250 Postmaster <postmaster@example.org> for 127.0.0.1\r\n");
    EXPECT_EQ(c.Command("VRFY nobody"), "550 user unknown\r\n");
    // The server asks one event for both verbs: each goes to its own handler.
    EXPECT_EQ(c.Command("expn staff"), "250-<ann@example.org>\r\n250 <bob@example.org>\r\n");
    // Each name is asked with the other verb too, which fails if one handler served both.
    EXPECT_EQ(c.Command("VRFY staff"), "550 user unknown\r\n");
    EXPECT_EQ(c.Command("EXPN postmaster"), "550 user unknown\r\n");
}

}  // namespace
}  // namespace ovt::test
