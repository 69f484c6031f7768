// VRFY and EXPN through VerifyAddress.
#include "support/session_fixture.h"

namespace ovt::test {
namespace {

// The recorder's hook is set once and forwards to `respond`, which a test can swap between
// commands. While `respond` is empty the VARIANT is left untouched, which stands for a host that
// gives no answer.
class VerifyCommands : public SessionTest {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        recorder.verifyAddress = [this](ISmtpUser*, BSTR, VARIANT& response) {
            if (respond) respond(response);
        };
    }
    std::function<void(VARIANT&)> respond;
};

TEST_F(VerifyCommands, AddressIsTrimmedAndAnEmptyOneStillAsks) {
    auto client = Connect();
    client->Command("VRFY   someone  ");
    client->Command("VRFY");
    client->Command("EXPN ");
    // The recorded line is the event name, a space and the address, so an empty address leaves a
    // trailing space.
    const std::vector<std::string> asked = {"VerifyAddress someone", "VerifyAddress ",
                                            "VerifyAddress "};
    std::vector<std::string> seen;
    for (const auto& e : recorder.events) {
        // Keeps only this event, in order, as connecting and each command record lines of their
        // own.
        if (e.rfind("VerifyAddress", 0) == 0) seen.push_back(e);
    }
    EXPECT_EQ(seen, asked);
    EXPECT_FALSE(recorder.Has("ExpandAddress")) << "EXPN asks through VerifyAddress too";
}

TEST_F(VerifyCommands, OnlyAStringIsAnAnswer) {
    // Owned by the test. A VARIANT with VT_BYREF only points at the string, so it must stay
    // allocated until the loop is done and is freed here once.
    BSTR referencedText = SysAllocString(u"by reference");
    struct Case {
        const char* name;
        std::function<void(VARIANT&)> respond;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"no answer", nullptr, "550 user unknown\r\n"},
        {"string", [](VARIANT& r) { SetResponse(r, "<a@b>"); }, "250 <a@b>\r\n"},
        {"empty string", [](VARIANT& r) { SetResponse(r, ""); }, "250 \r\n"},
        {"null string",
         [](VARIANT& r) {
             // A null BSTR means an empty string by COM convention, so the reply equals that of
             // the case before.
             r.vt = VT_BSTR;
             r.bstrVal = nullptr;
         },
         "250 \r\n"},
        {"string by reference",
         [&](VARIANT& r) {
             r.vt = VT_BYREF | VT_BSTR;
             r.pbstrVal = &referencedText;
         },
         "250 by reference\r\n"},
        {"number",
         [](VARIANT& r) {
             // A number is not converted to text: the reply is the same as for no answer, not "250
             // 1".
             r.vt = VT_I4;
             r.lVal = 1;
         },
         "550 user unknown\r\n"},
    };
    auto client = Connect();
    for (const Case& c : cases) {
        respond = c.respond;
        EXPECT_EQ(client->Command("VRFY x"), c.reply) << c.name;
    }
    SysFreeString(referencedText);
}

TEST_F(VerifyCommands, VrfyAnswerStaysOneReplyLine) {
    // Each CR and each LF turns into one space, so CR LF gives two. Otherwise the client would
    // take "250 two" for a second reply.
    respond = [](VARIANT& r) { SetResponse(r, "one\r\n250 two\nthree\r"); };
    auto client = Connect();
    client->Send("VRFY x\r\n");
    // ReadFor returns everything that arrived, whereas Command would stop after one reply and miss
    // a surplus line.
    EXPECT_EQ(client->ReadFor(100), "250 one  250 two three \r\n");
}

TEST_F(VerifyCommands, ExpnWritesOneReplyLinePerAnswerLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"one", "250 one\r\n"},
        {"one\r\n", "250 one\r\n"},
        {"one\r\ntwo\r\nthree", "250-one\r\n250-two\r\n250 three\r\n"},
        {"one\r\ntwo\r\nthree\r\n", "250-one\r\n250-two\r\n250 three\r\n"},
        {"one\r\n\r\nthree", "250-one\r\n250-\r\n250 three\r\n"},
        // A bare LF ends an answer line too; a bare CR is a space.
        {"one\ntwo\r\nthree\n", "250-one\r\n250-two\r\n250 three\r\n"},
        {"one\rtwo\n250 three", "250-one two\r\n250 250 three\r\n"},
    };
    auto client = Connect();
    for (const auto& [answer, reply] : cases) {
        // The lambda keeps its own copy of the answer, so the stored function does not depend on
        // this turn's loop variables.
        respond = [answer = answer](VARIANT& r) { SetResponse(r, answer); };
        client->Send("EXPN list\r\n");
        EXPECT_EQ(client->ReadFor(100), reply) << answer;
    }
}

TEST_F(VerifyCommands, AVeryLongExpnAnswerGoesOutWhole) {
    std::string answer, expected;
    for (int i = 0; i < 3000; ++i) {
        const std::string line = "member-" + std::to_string(i) + "@lists.example.org";
        answer += line + "\r\n";
        // Only the last line gets the space that ends a reply. The whole comes to 103890 bytes,
        // and the assertion below keeps the test from shrinking unnoticed.
        expected += (i + 1 < 3000 ? "250-" : "250 ") + line + "\r\n";
    }
    ASSERT_GT(expected.size(), 32768u);
    respond = [&](VARIANT& r) { SetResponse(r, answer); };
    auto client = Connect();
    EXPECT_EQ(client->Command("EXPN big"), expected);
}

}  // namespace
}  // namespace ovt::test
