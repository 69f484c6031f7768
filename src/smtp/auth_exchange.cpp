#include "smtp/auth_exchange.h"

#include <cstring>
#include <string>

#include "auth/base64.h"
#include "auth/cram_challenge.h"
#include "ovt/host.h"
#include "smtp/argument_text.h"
#include "smtp/auth_mechanisms.h"
#include "smtp/command_table.h"
#include "smtp/session.h"
#include "smtp/text_conversions.h"

namespace ovt::smtp {

namespace {

// The work area exceeds both capacities: the encoded challenge starts after the 4 bytes of "334 "
// and so ends by byte 8004 of 8192.
constexpr size_t kWorkArea = 8192;
constexpr size_t kDecodeCapacity = 8000;
constexpr size_t kChallengeCapacity = 8000;

std::u16string TextOf(const uint8_t* bytes, size_t count) {
    return ClientBytesToHostText(std::string_view(reinterpret_cast<const char*>(bytes), count));
}

// The answer, its delay and the end of the session after too many failures
// are the session's (Session::AuthFailed).
bool Failure(Session& session) {
    // Leftover credentials would mislead a new attempt: LoginStep skips a filled field and
    // PlainStep fails on a user name already set.
    session.username.clear();
    session.password.clear();
    session.authStatus = AuthInvalid;
    return session.AuthFailed();
}

// The host's verdict on the exchange. Only Allow itself succeeds, and only
// when the host's reply does not refuse.
bool Verdict(Session& session, SmtpActions action) {
    if (action != Allow || session.HostRefuses()) return Failure(session);
    session.authStatus = AuthAny;
    session.Reply("235 Authentication successful\r\n");
    return session.SetState(StateLoggedIn);
}

// The host never answered in time: the exchange ends with the time-out's
// reply, and the client's attempt does not count as a failure.
bool Abandoned(Session& session) {
    session.username.clear();
    session.password.clear();
    session.authStatus = AuthInvalid;
    session.SendHostReply();
    return session.SetState(StateLoggedIn);
}

bool Decision(Session& session) {
    const Bstr username(session.username);
    const Bstr password(session.password);
    SmtpActions action = Deny;
    if (!session.RaiseVerdict(VerdictEvent::Authenticate, &ServerLink::RaiseAuthenticate,
                              username.get(), password.get(), session.authStatus, &action)) {
        return false;
    }
    if (session.deferred()) {
        return session.AwaitVerdict([](Session& later, SmtpActions verdict, bool timedOut) {
            return timedOut ? Abandoned(later) : Verdict(later, verdict);
        });
    }
    return Verdict(session, action);
}

bool Step(Session& session, const char* text, int32_t length);

// The user name, then the password: each taken from the decoded data, or
// asked for when there is none.
bool LoginStep(Session& session, const uint8_t* decoded, int32_t count) {
    struct Field {
        std::u16string* value;
        const char* prompt;  // "334 " and the Base64 of "Username:" or "Password:"
    };
    const Field fields[] = {{&session.username, "334 VXNlcm5hbWU6\r\n"},
                            {&session.password, "334 UGFzc3dvcmQ6\r\n"}};
    // Each decoded line fills the first empty field, up to any NUL, and the empty Step call then
    // moves on. After the user name it prompts for the password; after the password both are
    // filled and Decision follows. Data that yields no text leaves the field empty, so its prompt
    // is sent again.
    for (const Field& field : fields) {
        if (!field.value->empty()) continue;
        if (count <= 0) {
            session.Reply(field.prompt);
            return true;
        }
        *field.value = TextOf(decoded, strnlen(reinterpret_cast<const char*>(decoded), count));
        return Step(session, "", 0);
    }
    return Decision(session);
}

// authorization identity NUL user name NUL password
bool PlainStep(Session& session, const uint8_t* decoded, int32_t count) {
    // All of it must arrive in one response. For NUL "bob" NUL "pw", n is 7, the name covers bytes
    // 1 to 3 and the password bytes 5 and 6. The authorization identity before the first NUL is
    // not used.
    if (!session.username.empty() || count <= 0) return Failure(session);
    const size_t n = static_cast<size_t>(count);
    const auto* first = static_cast<const uint8_t*>(std::memchr(decoded, 0, n));
    if (first == nullptr) return Failure(session);
    const size_t nameStart = static_cast<size_t>(first - decoded) + 1;
    if (nameStart == n) return Failure(session);
    const auto* second =
        static_cast<const uint8_t*>(std::memchr(decoded + nameStart, 0, n - nameStart));
    if (second == nullptr) return Failure(session);
    const size_t nameEnd = static_cast<size_t>(second - decoded);
    const size_t passwordStart = nameEnd + 1;
    // An empty password is refused, whether the data ends here or another NUL follows at once.
    if (passwordStart == n || decoded[passwordStart] == 0) return Failure(session);
    const auto* third =
        static_cast<const uint8_t*>(std::memchr(decoded + passwordStart, 0, n - passwordStart));
    // A third NUL ends the password and what follows it is ignored; otherwise the password runs to
    // the end of the data.
    const size_t passwordEnd = third != nullptr ? static_cast<size_t>(third - decoded) : n;
    session.username = TextOf(decoded + nameStart, nameEnd - nameStart);
    session.password = TextOf(decoded + passwordStart, passwordEnd - passwordStart);
    return Decision(session);
}

// The host name part of a challenge whose Base64 form fits the reply: a long
// name is cut at a character boundary, so that the challenge sent is the one
// CalcCramMD5 hashes.
std::string ChallengeHostname(std::string name) {
    // Base64 turns 3 bytes into 4 and needs a closing NUL: 7999 / 4 * 3 = 5997 bytes encode to
    // 7996 characters. Less 64 for the other parts, the name may have 5933 bytes.
    constexpr size_t kLongestChallenge = (kChallengeCapacity - 1) / 4 * 3;
    constexpr size_t kLongestOther = 64;  // "<" digits "." digits "@" ">"
    constexpr size_t kLongestName = kLongestChallenge - kLongestOther;
    if (name.size() <= kLongestName) return name;
    // cut is the first byte to drop. If it is a UTF-8 continuation byte, the cut moves back to the
    // character's lead byte, so the whole character goes.
    size_t cut = kLongestName;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
    return name;
}

bool CramStep(Session& session, const char* text, int32_t length, const uint8_t* decoded,
              int32_t count) {
    if (length == 0) {
        const std::string challenge = auth::MakeCramChallenge(
            ChallengeHostname(HostTextToBytes(session.settings().myHostname)));
        session.cramChallenge = ClientBytesToHostText(challenge);
        char area[kWorkArea] = {'3', '3', '4', ' '};
        auth::Base64Encode(reinterpret_cast<const uint8_t*>(challenge.data()), challenge.size(),
                           area + 4, kChallengeCapacity);
        std::string reply(area);
        reply += "\r\n";
        session.Reply(reply);
        return true;
    }
    if (count <= 0) return Failure(session);
    const auto* space = static_cast<const uint8_t*>(std::memchr(decoded, ' ', count));
    if (space == nullptr || space == decoded) return Failure(session);
    session.username = TextOf(decoded, static_cast<size_t>(space - decoded));
    session.password = ClientBytesToHostText(std::string_view(text, static_cast<size_t>(length)));
    return Decision(session);
}

bool Step(Session& session, const char* text, int32_t length) {
    uint8_t decoded[kWorkArea] = {};
    int32_t count = 0;
    if (text != nullptr && length > 0) {
        count = auth::Base64DecodeWord(text, decoded, kDecodeCapacity);
        // Undecodable text counts as no data: LoginStep then prompts again, while PlainStep and
        // CramStep fail.
        if (count < 0) count = 0;
    }
    switch (session.authStatus) {
        case AuthLogin:
            return LoginStep(session, decoded, count);
        case AuthPlain:
            return PlainStep(session, decoded, count);
        case AuthCramMD5:
            return CramStep(session, text, length, decoded, count);
        default:
            session.Reply("504 Unrecognized authentication type\r\n");
            if (!session.SetState(StateLoggedIn)) return false;
            session.authStatus = AuthInvalid;
            return true;
    }
}

}  // namespace

bool AuthLineReceived(Session& session, char* line, int32_t length) {
    // Only a lone asterisk cancels. This path does not go through AuthFailed, unlike a refused
    // login.
    if (length == 1 && line[0] == '*') {
        // The client cancels the exchange.
        session.username.clear();
        session.password.clear();
        session.authStatus = AuthInvalid;
        session.Reply("501 Authentication cancelled\r\n");
        return session.SetState(StateLoggedIn);
    }
    return Step(session, line, length);
}

bool HandleAuth(Session& session, Argument argument) {
    if (argument.length < 1) {
        session.Reply("504 Unrecognized authentication type\r\n");
        return true;
    }
    std::string name(argument.view());
    const char* initial = "";
    const size_t space = name.find(' ');
    if (space != std::string::npos) {
        initial = argument.text + space + 1;
        while (*initial == ' ') ++initial;
        name.resize(space);
    }
    for (char& c : name) c = AsciiUpper(c);
    const int32_t allowed = session.settings().authentication;
    for (const AuthMechanism& m : kAuthMechanisms) {
        if (name != m.name || !MechanismAllowed(m, allowed)) continue;
        // A host that refuses the command in Command keeps the exchange from starting.
        if (session.HostRefuses()) {
            session.SendHostReply();
            return true;
        }
        session.authStatus = m.method;
        if (!session.SetState(StateSendingAuth)) return false;
        if (m.method == AuthPlain && *initial == 0) {
            // No initial response: the next line is the response.
            session.Reply("334 \r\n");
            return true;
        }
        return Step(session, initial, static_cast<int32_t>(std::strlen(initial)));
    }
    session.Reply("504 Unrecognized authentication type\r\n");
    return true;
}

}  // namespace ovt::smtp
