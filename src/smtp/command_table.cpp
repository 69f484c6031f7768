#include "smtp/command_table.h"

#include <cstring>

#include "smtp/argument_text.h"
#include "smtp/session.h"

namespace ovt::smtp {

namespace {

constexpr const char* kDuplicateHelo = "503 Duplicate HELO/EHLO command.\r\n";
constexpr const char* kUnexpectedAuth = "503 Unexpected command or sequence of commands.\r\n";
constexpr Precondition kTlsFirst = {Needs::TlsIfRequired,
                                    "530 Must issue a STARTTLS command first\r\n"};

constexpr Command kCommands[] = {
    {"QUIT", HandleQuit, {}, true, kBetweenChunks},
    {"MAIL",
     HandleMail,
     {kTlsFirst,
      {Needs::Authenticated, "530 Authentication required\r\n"},
      {Needs::NoSender, "503 sender already specified\r\n"}},
     false},
    {"RCPT", HandleRcpt, {kTlsFirst, {Needs::Sender, "503 need MAIL before RCPT\r\n"}}, false},
    {"DATA",
     HandleData,
     {kTlsFirst,
      {Needs::Sender, "503 need MAIL command first\r\n"},
      {Needs::Recipient, "503 need recepient first\r\n"}},
     false},
    {"RSET", HandleRset, {}, false, kBetweenChunks},
    {"NOOP", HandleNoop, {}, false, kBetweenChunks},
    {"EXPN", HandleExpn, {kTlsFirst}, false},
    {"VRFY", HandleVrfy, {kTlsFirst}, false},
    {"EHLO", HandleEhlo, {{Needs::NoHelo, kDuplicateHelo}}, false, kSmtpOnly},
    {"HELO", HandleHelo, {{Needs::NoHelo, kDuplicateHelo}}, false, kSmtpOnly},
    {"LHLO", HandleLhlo, {{Needs::NoHelo, "503 Duplicate LHLO command.\r\n"}}, false, kLmtpOnly},
    {"HELP", HandleHelp, {kTlsFirst}, false},
    {"AUTH",
     HandleAuth,
     {kTlsFirst,
      {Needs::Helo, kUnexpectedAuth},
      {Needs::AuthAvailable, kUnexpectedAuth},
      {Needs::AuthHere, "538 Encryption required for requested authentication mechanism\r\n"}},
     false},
    // Without TLS configured the verb is as unknown as any other.
    {"STARTTLS",
     HandleStartTls,
     {{Needs::TlsConfigured, "500 Command unrecognized: \"STARTTLS\"\r\n"},
      {Needs::NotSecure, "503 TLS already active\r\n"}},
     false},
    // Its preconditions are checked by the handler, after the count is read:
    // a refused chunk's octets are still read.
    {"BDAT", HandleBdat, {}, false, kChunkingOnly | kBetweenChunks},
};

}  // namespace

Argument Argument::Trimmed(char* afterSpace) {
    char* text = TrimArgument(afterSpace);
    return {text, static_cast<int32_t>(std::strlen(text))};
}

const Command* FindCommand(std::string_view upperVerb, const SessionSettings& settings) {
    for (const Command& c : kCommands) {
        if (c.verb != upperVerb) continue;
        if ((c.traits & kSmtpOnly) != 0 && settings.lmtp) return nullptr;
        if ((c.traits & kLmtpOnly) != 0 && !settings.lmtp) return nullptr;
        if ((c.traits & kChunkingOnly) != 0 && !settings.chunking) return nullptr;
        return &c;
    }
    return nullptr;
}

bool PreconditionHolds(Session& session, Needs needs) {
    const SessionSettings& settings = session.settings();
    const Transaction& transaction = session.transaction();
    switch (needs) {
        case Needs::Nothing:
            return true;
        case Needs::Helo:
            return !session.heloDomain.empty();
        case Needs::NoHelo:
            return session.heloDomain.empty();
        case Needs::Sender:
            return !transaction.mailFrom.empty();
        case Needs::NoSender:
            return transaction.mailFrom.empty();
        case Needs::Recipient:
            return !transaction.mailTo.empty();
        case Needs::Authenticated:
            return static_cast<int32_t>(settings.authentication) < 2 ||
                   session.authStatus == AuthAny || settings.authOptional;
        case Needs::AuthAvailable:
            return settings.authentication != AuthInvalid && session.authStatus == AuthInvalid;
        case Needs::AuthHere:
            return session.AuthAllowedHere();
        case Needs::TlsIfRequired:
            return session.secure() || !session.TlsConfigured() || !settings.tlsRequired;
        case Needs::TlsConfigured:
            return session.TlsConfigured();
        case Needs::NotSecure:
            return !session.secure();
    }
    return false;
}

}  // namespace ovt::smtp
