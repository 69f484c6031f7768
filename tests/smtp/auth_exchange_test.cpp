// The AUTH command and its exchange: LOGIN, PLAIN and CRAM-MD5.
#include "auth/base64.h"
#include "auth/cram_md5.h"
#include "support/session_fixture.h"

namespace ovt::test {
namespace {

// Encoding stops at the first NUL of the zero-filled buffer when it becomes a string, so the
// result carries no length of its own. Input goes in by pointer and size, which lets credentials
// with embedded NULs through whole.
std::string B64(std::string_view bytes) {
    char out[8192] = {};
    auth::Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out,
                       sizeof(out));
    return out;
}

// A failed decode, reported as a negative count, comes back as an empty string, so callers that
// must tell the two apart check for emptiness.
std::string Unb64(const std::string& text) {
    uint8_t out[8192] = {};
    const int32_t n = auth::Base64Decode(text.c_str(), out, 8000);
    return n < 0 ? std::string() : std::string(reinterpret_cast<char*>(out), n);
}

class AuthExchange : public SessionTest {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        server->put_Authentication(AuthNone);
        recorder.authenticate = [this](ISmtpUser* user, BSTR name, BSTR password,
                                       SmtpAuthentications method, SmtpActions& action) {
            seenName = ToUtf8(name);
            seenPassword = ToUtf8(password);
            seenMethod = method;
            if (method == AuthCramMD5) {
                Bstr expected;
                user->CalcCramMD5(Bstr::FromUtf8(secret).get(), expected.put());
                if (expected.utf8() == seenPassword) action = verdict;
            } else if (seenPassword == secret) {
                action = verdict;
            }
        };
    }
    std::string secret = "pass";
    SmtpActions verdict = Allow;  // the action for the right password
    std::string seenName, seenPassword;
    SmtpAuthentications seenMethod = AuthInvalid;
};

TEST_F(AuthExchange, RefusedOutOfSequence) {
    const std::string unexpected = "503 Unexpected command or sequence of commands.\r\n";
    auto early = Connect();
    EXPECT_EQ(early->Command("AUTH LOGIN"), unexpected) << "before HELO";

    server->put_Authentication(AuthInvalid);
    auto none = ConnectAndGreet();
    EXPECT_EQ(none->Command("AUTH LOGIN"), unexpected) << "Authentication 0";

    server->put_Authentication(AuthNone);
    auto done = ConnectAndGreet();
    // The explicit length keeps the NULs: 1 + 4 + 1 + 4 = 10 bytes. Without it the string would
    // end at the leading NUL and be empty.
    EXPECT_EQ(done->Command("AUTH PLAIN " + B64(std::string("\0user\0pass", 10))),
              "235 Authentication successful\r\n");
    EXPECT_EQ(done->Command("AUTH LOGIN"), unexpected) << "after success";
}

TEST_F(AuthExchange, MechanismMustBeNamedKnownAndAllowed) {
    const std::string unknown = "504 Unrecognized authentication type\r\n";
    // The mask is a LONG because combining two flags gives an integer. Lower-case names show that
    // matching ignores case, and the last row checks only the "334 " prefix since the challenge
    // after it varies.
    const std::vector<std::tuple<LONG, std::string, std::string>> cases = {
        {AuthAny, "AUTH", unknown},
        {AuthAny, "AUTH    ", unknown},
        {AuthAny, "AUTH KERBEROS", unknown},
        {AuthLogin, "AUTH PLAIN", unknown},
        {AuthPlain, "AUTH CRAM-MD5", unknown},
        {AuthCramMD5, "AUTH LOGIN", unknown},
        {AuthAny, "AUTH login", "334 VXNlcm5hbWU6\r\n"},
        {AuthPlain | AuthCramMD5, "AUTH cram-md5", "334 "},
    };
    for (const auto& [auth, line, reply] : cases) {
        server->put_Authentication(static_cast<SmtpAuthentications>(auth));
        auto client = ConnectAndGreet();
        EXPECT_EQ(client->Command(line).substr(0, reply.size()), reply) << line << " / " << auth;
    }
}

TEST_F(AuthExchange, LoginPromptsAndAcceptsAnInitialResponse) {
    auto client = ConnectAndGreet();
    EXPECT_EQ(client->Command("AUTH LOGIN"), "334 VXNlcm5hbWU6\r\n");
    // Only a lone "*" cancels. This line merely fails to decode, so the exchange stays at the user
    // name step and the next line is still read as the name.
    EXPECT_EQ(client->Command("*x"), "334 VXNlcm5hbWU6\r\n") << "not Base64: the same prompt";
    EXPECT_EQ(client->Command(B64("user")), "334 UGFzc3dvcmQ6\r\n");
    EXPECT_EQ(client->Command(B64("pass")), "235 Authentication successful\r\n");
    EXPECT_EQ(seenName, "user");
    EXPECT_EQ(seenPassword, "pass");
    EXPECT_EQ(seenMethod, AuthLogin);
    ComPtr<ISmtpUser> user = FirstUser();
    EXPECT_EQ(Text(user.get(), &ISmtpUser::get_Username), "user") << "kept after success";

    auto initial = ConnectAndGreet();
    // A name on the AUTH line takes the place of the first answer, so the server goes straight to
    // the password prompt.
    EXPECT_EQ(initial->Command("AUTH LOGIN " + B64("user")), "334 UGFzc3dvcmQ6\r\n");
    EXPECT_EQ(initial->Command(B64("wrong")), "535 Authentication failed\r\n");
}

TEST_F(AuthExchange, StateGoesToFourAndBackToTwo) {
    auto client = ConnectAndGreet();
    client->Command("AUTH LOGIN");
    // The recorder writes the new state first and the old one second, so this is the move from 2
    // to 4.
    EXPECT_TRUE(recorder.Has("StateChange 4 2"));
    client->Command(B64("user"));
    client->Command(B64("pass"));
    EXPECT_EQ(recorder.events.back(), "StateChange 2 4");
    // The handler is called while the session is still in state 4; the return to 2 comes after its
    // verdict.
    EXPECT_EQ(recorder.events[recorder.events.size() - 2], "Authenticate user 4");
}

TEST_F(AuthExchange, PlainNeedsWellFormedCredentialsOnTheAuthLine) {
    const std::string failed = "535 Authentication failed\r\n";
    // Each rejected row breaks one thing: bad Base64, no NUL, a single NUL with or without a name,
    // an empty password, or a NUL inside the password. An authorization identity in front is
    // accepted, and so is an empty user name, since the handler looks only at the password.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"AUTH PLAIN *", failed},
        {"AUTH PLAIN " + B64("no nul at all"), failed},
        {"AUTH PLAIN " + B64(std::string("\0", 1)), failed},
        {"AUTH PLAIN " + B64(std::string("\0user", 5)), failed},
        {"AUTH PLAIN " + B64(std::string("\0user\0", 6)), failed},
        {"AUTH PLAIN " + B64(std::string("\0user\0\0x", 8)), failed},
        {"AUTH PLAIN " + B64(std::string("authz\0user\0pass", 15)),
         "235 Authentication successful\r\n"},
        {"AUTH PLAIN " + B64(std::string("\0\0pass", 6)), "235 Authentication successful\r\n"},
    };
    for (const auto& [line, reply] : cases) {
        auto client = ConnectAndGreet();
        EXPECT_EQ(client->Command(line), reply) << line;
    }
    // Only the two well-formed cases reached the host.
    EXPECT_EQ(recorder.CountOf("Authenticate"), 2u);
}

TEST_F(AuthExchange, CramMd5ChecksTheAnswerThroughCalcCramMD5) {
    auto client = ConnectAndGreet();
    const std::string reply = client->Command("AUTH CRAM-MD5");
    ASSERT_EQ(reply.substr(0, 4), "334 ");
    // Drops the 4 characters of "334 " and the 2 of the line ending, hence size minus 6.
    const std::string challenge = Unb64(reply.substr(4, reply.size() - 6));
    EXPECT_EQ(challenge.front(), '<');
    EXPECT_NE(challenge.find("@mail.test>"), std::string::npos);

    // A fresh challenge for an empty line replaces the old one.
    const std::string again = client->Command("");
    ASSERT_EQ(again.substr(0, 4), "334 ");
    EXPECT_NE(again, reply) << "challenges never repeat";

    // The answer a client that knows the password sends.
    ComPtr<ISmtpUser> user = FirstUser();
    // CalcCramMD5 builds its answer from the session's current user name and latest challenge, so
    // the name is lent to it for the call. It is cleared again before sending, so that "tim" in
    // seenName can only come from the answer line.
    user->put_Username(Bstr(u"tim").get());
    // Hides the fixture's member of the same name; the handler still reads the member, which
    // remains Allow.
    Bstr answer;
    ASSERT_EQ(user->CalcCramMD5(Bstr(u"pass").get(), answer.put()), S_OK);
    user->put_Username(Bstr(u"").get());
    EXPECT_EQ(client->Command(answer.utf8()), "235 Authentication successful\r\n");
    EXPECT_EQ(seenName, "tim");
    EXPECT_EQ(seenPassword, answer.utf8()) << "Password is the answer as received";
}

TEST_F(AuthExchange, CramMd5FailuresAndCalcAfterAFailedExchange) {
    auto client = ConnectAndGreet();
    ComPtr<ISmtpUser> user = FirstUser();
    Bstr out;
    // No challenge has been issued yet, so there is nothing to hash and the call fails.
    EXPECT_EQ(user->CalcCramMD5(Bstr(u"x").get(), out.put()), MakeResult(0x800A7533));
    client->Command("AUTH CRAM-MD5");
    // The decoded answer must hold a space between name and digest; without one it is refused
    // before the host is asked.
    EXPECT_EQ(client->Command(B64("nospace")), "535 Authentication failed\r\n");
    EXPECT_FALSE(recorder.Has("Authenticate"));
    // The challenge stays; the user name was cleared, so the line starts with the space.
    ASSERT_EQ(user->CalcCramMD5(Bstr(u"x").get(), out.put()), S_OK);
    const std::string line = Unb64(out.utf8());
    // One space plus the 32 hex digits of an MD5 digest, with nothing in front for the empty name.
    EXPECT_EQ(line.size(), 33u);
    EXPECT_EQ(line[0], ' ');

    client->Command("AUTH CRAM-MD5");
    // A space in first place leaves the name empty, which fails too.
    EXPECT_EQ(client->Command(B64(" leading")), "535 Authentication failed\r\n");
}

TEST_F(AuthExchange, PlainWithoutAnInitialResponseTakesTheNextLine) {
    auto client = ConnectAndGreet();
    // The prompt is empty: the code and its space, then the line ending.
    EXPECT_EQ(client->Command("AUTH PLAIN"), "334 \r\n");
    EXPECT_TRUE(recorder.Has("StateChange 4 2"));
    EXPECT_EQ(client->Command(B64(std::string("\0user\0pass", 10))),
              "235 Authentication successful\r\n");
    EXPECT_EQ(seenName, "user");
    EXPECT_EQ(seenPassword, "pass");
    EXPECT_EQ(seenMethod, AuthPlain);

    auto malformed = ConnectAndGreet();
    malformed->Command("AUTH PLAIN");
    EXPECT_EQ(malformed->Command(B64("no nul")), "535 Authentication failed\r\n");
}

TEST_F(AuthExchange, AStarLineCancelsEveryExchange) {
    // Each entry lists the lines that lead to the point of cancelling, and each of them must draw
    // a 334. The two that supply a name reach the password prompt, so they also prove that a name
    // already collected is dropped.
    const std::vector<std::vector<std::string>> exchanges = {
        {"AUTH PLAIN"},
        {"AUTH LOGIN"},
        {"AUTH LOGIN", B64("user")},
        {"AUTH LOGIN " + B64("user")},
        {"AUTH CRAM-MD5"},
    };
    for (const std::vector<std::string>& steps : exchanges) {
        auto client = ConnectAndGreet();
        for (const std::string& step : steps) {
            EXPECT_EQ(client->Command(step).substr(0, 4), "334 ") << step;
        }
        EXPECT_EQ(client->Command("*"), "501 Authentication cancelled\r\n") << steps[0];
        EXPECT_EQ(Text(FirstUser().get(), &ISmtpUser::get_Username), "") << steps[0];
        // Preset to a state other than the expected one, so a get_State that writes nothing fails
        // the check.
        SmtpUserStates state = StateNotConnected;
        FirstUser()->get_State(&state);
        EXPECT_EQ(state, StateLoggedIn) << steps[0];
        // The client may authenticate again.
        EXPECT_EQ(client->Command("AUTH PLAIN " + B64(std::string("\0user\0pass", 10))),
                  "235 Authentication successful\r\n")
            << steps[0];
    }
    EXPECT_EQ(recorder.CountOf("Authenticate"), exchanges.size()) << "only the retries";
}

TEST_F(AuthExchange, CramMd5ChallengeWithAVeryLongHostnameIsTheOneHashed) {
    // Multi-byte characters, so that the cut falls inside one.
    std::u16string name;
    // Each character takes two bytes in UTF-8, so the name comes to 6000 bytes.
    for (int i = 0; i < 3000; ++i) name += u"\u00e9";
    server->put_MyHostname(Bstr(name).get());
    auto client = ConnectAndGreet();
    const std::string reply = client->Command("AUTH CRAM-MD5");
    ASSERT_EQ(reply.substr(0, 4), "334 ");
    ASSERT_EQ(reply.substr(reply.size() - 2), "\r\n");
    const std::string challenge = Unb64(reply.substr(4, reply.size() - 6));
    ASSERT_FALSE(challenge.empty()) << "the challenge is whole Base64";
    // The closing bracket survives, so it is the host name that gets shortened and not the
    // finished challenge.
    EXPECT_EQ(challenge.back(), '>');

    ComPtr<ISmtpUser> user = FirstUser();
    user->put_Username(Bstr(u"tim").get());
    Bstr answer;
    ASSERT_EQ(user->CalcCramMD5(Bstr(u"pass").get(), answer.put()), S_OK);
    // The expected answer is computed from the bytes received on the wire, so a session that
    // hashed the uncut host name would differ here.
    user->put_Username(Bstr(u"").get());
    // What a client that knows the password computes from the challenge it got.
    EXPECT_EQ(answer.utf8(), auth::CramMd5Answer("tim", "pass", challenge));
}

TEST_F(AuthExchange, OnlyAllowItselfSucceeds) {
    for (SmtpActions a : {Deny, static_cast<SmtpActions>(2), static_cast<SmtpActions>(-1)}) {
        verdict = a;
        auto client = ConnectAndGreet();
        EXPECT_EQ(client->Command("AUTH PLAIN " + B64(std::string("\0user\0pass", 10))),
                  "535 Authentication failed\r\n");
        EXPECT_EQ(Text(FirstUser().get(), &ISmtpUser::get_Username), "") << "cleared after failure";
        EXPECT_EQ(client->Command("AUTH PLAIN " + B64(std::string("\0user\0pass", 10))),
                  "535 Authentication failed\r\n")
            << "a failed AUTH may be tried again";
        client->Command("QUIT");
        client->WaitClosed();
    }
}

TEST_F(AuthExchange, WithoutAHandlerEveryAttemptFails) {
    recorder.Detach();
    Client client(port);
    // Consumes the greeting, so that each later reply is paired with its own command.
    client.ReadReply();
    client.Command("EHLO client");
    EXPECT_EQ(client.Command("AUTH PLAIN " + B64(std::string("\0user\0pass", 10))),
              "535 Authentication failed\r\n");
}

TEST_F(AuthExchange, CredentialsTheHostSetBeforeAuth) {
    recorder.connected = [](ISmtpUser* u, SmtpActions&) { u->put_Username(Bstr(u"preset").get()); };
    auto login = ConnectAndGreet();
    EXPECT_EQ(login->Command("AUTH LOGIN"), "334 UGFzc3dvcmQ6\r\n") << "the user name is known";
    EXPECT_EQ(login->Command(B64("pass")), "235 Authentication successful\r\n");
    EXPECT_EQ(seenName, "preset");

    auto plain = ConnectAndGreet();
    // The password would satisfy the handler, so the refusal comes from the name differing from
    // the preset one.
    EXPECT_EQ(plain->Command("AUTH PLAIN " + B64(std::string("\0user\0pass", 10))),
              "535 Authentication failed\r\n");

    // Replaces the earlier callback, so this session has a preset password but no preset name.
    // LOGIN then finishes as soon as the name arrives, and the handler is given the preset
    // password.
    recorder.connected = [](ISmtpUser* u, SmtpActions&) { u->put_Password(Bstr(u"pass").get()); };
    auto password = ConnectAndGreet();
    EXPECT_EQ(password->Command("AUTH LOGIN " + B64("someone")),
              "235 Authentication successful\r\n");
}

}  // namespace
}  // namespace ovt::test
