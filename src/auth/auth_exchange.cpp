/*
 * Runs the SMTP AUTH dialogue from the command to the host's verdict. HandleAuth picks a
 * mechanism, records it in the session's authStatus and passes any initial response to Step; later
 * client lines reach Step through ExchangeLineReceived. Step decodes the line and hands it to the
 * mechanism's own step, which gathers the user name and password in the user object until Decision
 * asks the host. authStatus serves as the state throughout: AuthInvalid when nothing is under way,
 * the mechanism during the exchange, AuthAny after success. A false result means the user must not
 * be touched again, so callers pass it straight up.
 */
#include "auth/auth_exchange.h"

#include <cstring>
#include <string>

#include "auth/base64.h"
#include "auth/cram_challenge.h"
#include "events/event_raise.h"
#include "objects/smtp_user.h"
#include "server/smtp_server.h"
#include "smtp/command_table.h"
#include "smtp/replies.h"
#include "smtp/session_engine.h"
#include "smtp/trim_argument.h"

namespace ovt::auth {

namespace {

using objects::SmtpUser;
using smtp::Reply;

// Both capacities stay below the zero-filled work area. Decoded bytes are therefore followed by
// zeros, and the challenge still fits after its four-character prefix: 4 + 8000 is less than 8192.
constexpr size_t kWorkArea = 8192;
constexpr size_t kDecodeCapacity = 8000;
constexpr size_t kChallengeCapacity = 8000;

// One bit in common between allowedBy and the server's authentication setting is enough to permit
// the mechanism; status is what the session then records.
struct Mechanism {
    const char* name;
    int32_t allowedBy;
    SmtpAuthentications status;
};
constexpr Mechanism kMechanisms[] = {
    {"LOGIN", AuthNone | AuthAny | AuthLogin, AuthLogin},
    {"PLAIN", AuthNone | AuthAny | AuthPlain, AuthPlain},
    {"CRAM-MD5", AuthNone | AuthAny | AuthCramMD5, AuthCramMD5},
};

std::u16string TextOf(const uint8_t* bytes, size_t count) {
    return smtp::ToText(std::string_view(reinterpret_cast<const char*>(bytes), count));
}

// Wipes the credentials and resets authStatus, so the client can send AUTH again. Without the
// reset HandleAuth would answer 503, and a name left over would make the next LOGIN skip its first
// prompt.
bool Failure(SmtpUser& user) {
    user.username().clear();
    user.password().clear();
    user.session().authStatus = AuthInvalid;
    Reply(user, "535 Authentication failed\r\n");
    return smtp::SetState(user, StateLoggedIn);
}

bool Decision(SmtpUser& user) {
    server::SmtpServer* server = user.server();
    BSTR username = SysAllocStringLen(user.username().data(),
                                      static_cast<UINT>(user.username().size()));
    BSTR password = SysAllocStringLen(user.password().data(),
                                      static_cast<UINT>(user.password().size()));
    // Starts as a refusal, so a handler that leaves the action alone rejects the login.
    SmtpActions action = Deny;
    const bool alive =
        events::RaiseAuthenticate(server->event_source(), user.as_interface(), username, password,
                                  user.session().authStatus, &action);
    SysFreeString(username);
    SysFreeString(password);
    // The strings are freed before this test so that both paths release them. From here on the
    // user isn't used: no reply, no state change.
    if (!alive) return false;
    if (action != Allow) return Failure(user);  // only Allow itself succeeds
    // During the event authStatus still named the mechanism, which is how the host learned it.
    // AuthAny now marks the session as authenticated, and a further AUTH gets 503.
    user.session().authStatus = AuthAny;
    Reply(user, "235 Authentication successful\r\n");
    return smtp::SetState(user, StateLoggedIn);
}

bool Step(SmtpUser& user, const char* text, int32_t length);

// The first empty field tells which answer is due. For a bare AUTH LOGIN, count is 0 and the name
// prompt goes out; "Ym9i" then stores "bob" and calls Step with no text, which sends the password
// prompt; the next answer fills the password and the same call falls through to Decision. An empty
// or undecodable answer repeats the prompt.
bool LoginStep(SmtpUser& user, const uint8_t* decoded, int32_t count) {
    if (user.username().empty()) {
        if (count <= 0) {
            Reply(user, "334 VXNlcm5hbWU6\r\n");
            return true;
        }
        // strnlen cuts the name at the first NUL. If nothing is left the name stays empty, and the
        // call below prompts for it again; that call has no text, so the recursion ends.
        user.username() = TextOf(decoded, strnlen(reinterpret_cast<const char*>(decoded), count));
        return Step(user, "", 0);
    }
    if (user.password().empty()) {
        if (count <= 0) {
            Reply(user, "334 UGFzc3dvcmQ6\r\n");
            return true;
        }
        user.password() = TextOf(decoded, strnlen(reinterpret_cast<const char*>(decoded), count));
        return Step(user, "", 0);
    }
    return Decision(user);
}

// authorization identity NUL user name NUL password
bool PlainStep(SmtpUser& user, const uint8_t* decoded, int32_t count) {
    // Everything must come in one message. For NUL "bob" NUL "pw", n is 7, nameStart 1, nameEnd 4,
    // passwordStart 5 and passwordEnd 7. The authorization identity before the first NUL is
    // skipped and not reported.
    if (!user.username().empty() || count <= 0) return Failure(user);
    const size_t n = static_cast<size_t>(count);
    const auto* first = static_cast<const uint8_t*>(std::memchr(decoded, 0, n));
    if (first == nullptr) return Failure(user);
    const size_t nameStart = static_cast<size_t>(first - decoded) + 1;
    if (nameStart == n) return Failure(user);
    const auto* second =
        static_cast<const uint8_t*>(std::memchr(decoded + nameStart, 0, n - nameStart));
    if (second == nullptr) return Failure(user);
    const size_t nameEnd = static_cast<size_t>(second - decoded);
    const size_t passwordStart = nameEnd + 1;
    // An empty password is refused. The bounds test has to come first, as passwordStart may equal
    // n.
    if (passwordStart == n || decoded[passwordStart] == 0) return Failure(user);
    const auto* third =
        static_cast<const uint8_t*>(std::memchr(decoded + passwordStart, 0, n - passwordStart));
    // A third NUL ends the password, and anything after it is ignored.
    const size_t passwordEnd = third != nullptr ? static_cast<size_t>(third - decoded) : n;
    user.username() = TextOf(decoded + nameStart, nameEnd - nameStart);
    user.password() = TextOf(decoded + passwordStart, passwordEnd - passwordStart);
    return Decision(user);
}

bool CramStep(SmtpUser& user, const char* text, int32_t length, const uint8_t* decoded,
              int32_t count) {
    // No text means that the client waits for a challenge. It is saved in the session before it is
    // sent, and another empty line replaces it with a new one.
    if (length == 0) {
        server::SmtpServer* server = user.server();
        const std::string challenge = MakeCramChallenge(smtp::Bytes(server->my_hostname()));
        user.session().cramChallenge = smtp::ToText(challenge);
        char area[kWorkArea] = {};
        std::memcpy(area, "334 ", 4);
        Base64Encode(reinterpret_cast<const uint8_t*>(challenge.data()), challenge.size(),
                     area + 4, kChallengeCapacity);
        std::string reply(area);
        reply += "\r\n";
        Reply(user, reply);
        return true;
    }
    // Here the client did send something, so failing to decode it ends the exchange instead of
    // issuing another challenge.
    if (count <= 0) return Failure(user);
    const auto* space = static_cast<const uint8_t*>(std::memchr(decoded, ' ', count));
    if (space == nullptr || space == decoded) return Failure(user);
    user.username() = TextOf(decoded, static_cast<size_t>(space - decoded));
    // The password field receives the client's line as sent, still in Base64 and with the name
    // inside, not the digest alone.
    user.password() = smtp::ToText(std::string_view(text, static_cast<size_t>(length)));
    return Decision(user);
}

// Text must end in a NUL, because the decoder looks for the end itself and length only tells
// whether there is anything to decode. A decoding error becomes count 0; what that means is left
// to each mechanism.
bool Step(SmtpUser& user, const char* text, int32_t length) {
    uint8_t decoded[kWorkArea] = {};
    int32_t count = 0;
    if (text != nullptr && length > 0) {
        count = Base64DecodeWord(text, decoded, kDecodeCapacity);
        if (count < 0) count = 0;
    }
    switch (user.session().authStatus) {
        case AuthLogin:
            return LoginStep(user, decoded, count);
        case AuthPlain:
            return PlainStep(user, decoded, count);
        case AuthCramMD5:
            return CramStep(user, text, length, decoded, count);
        default:
            Reply(user, "504 Unrecognized authentication type\r\n");
            if (!smtp::SetState(user, StateLoggedIn)) return false;
            user.session().authStatus = AuthInvalid;
            return true;
    }
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool ExchangeLineReceived(SmtpUser& user, char* line, int32_t length) {
    return Step(user, line, length);
}

}  // namespace ovt::auth

namespace ovt::smtp {

bool HandleAuth(SmtpUser& user, char* argument, int32_t length) {
    if (length > 0) {
        argument = TrimArgument(argument);
        length = static_cast<int32_t>(std::strlen(argument));
    }
    server::SmtpServer* server = user.server();
    auto& session = user.session();
    // AUTH needs an earlier greeting, a server with authentication switched on, and a session
    // neither authenticated nor in mid-exchange.
    if (session.heloDomain.empty() || server->authentication() == AuthInvalid ||
        session.authStatus != AuthInvalid) {
        Reply(user, "503 Unexpected command or sequence of commands.\r\n");
        return true;
    }
    if (length < 1) {
        Reply(user, "504 Unrecognized authentication type\r\n");
        return true;
    }
    std::string name(argument);
    const char* initial = "";
    const size_t space = name.find(' ');
    if (space != std::string::npos) {
        // For "login  Ym9i" the name becomes "LOGIN" and initial points at "Ym9i". Without a space
        // initial stays empty, which makes LOGIN and CRAM-MD5 open with their own prompt.
        initial = argument + space + 1;
        while (*initial == ' ') ++initial;
        name.resize(space);
    }
    for (char& c : name) c = auth::Upper(c);
    const int32_t allowed = server->authentication();
    for (const auto& m : auth::kMechanisms) {
        // A mechanism that is known but not permitted ends in the same 504 as an unknown one.
        if (name != m.name || (allowed & m.allowedBy) == 0) continue;
        // Step chooses by authStatus, so it is set first. The state change also has to precede
        // Step, which may finish the exchange and set StateLoggedIn itself.
        session.authStatus = m.status;
        if (!SetState(user, StateSendingAuth)) return false;
        return auth::Step(user, initial, static_cast<int32_t>(std::strlen(initial)));
    }
    Reply(user, "504 Unrecognized authentication type\r\n");
    return true;
}

}  // namespace ovt::smtp
