// MAIL FROM and RCPT TO.
#include <cstring>
#include <string>

#include "ovt/host.h"
#include "smtp/argument_text.h"
#include "smtp/command_table.h"
#include "smtp/mail_parameters.h"
#include "smtp/session.h"
#include "smtp/text_conversions.h"

namespace ovt::smtp {

namespace {

constexpr const char* kSyntaxError = "501 syntax error in parameters scanning\r\n";

// "KEYWORD:address": the keyword compared without regard to case and with
// nothing between it and the colon; the address trimmed and kept as given,
// brackets and parameters included. False on a syntax error.
bool ParseAddress(char* argument, int32_t length, std::string_view keyword,
                  std::string_view* address) {
    if (length > 0) argument = TrimArgument(argument);
    char* colon = std::strchr(argument, ':');
    const size_t keywordLength =
        colon != nullptr ? static_cast<size_t>(colon - argument) : std::strlen(argument);
    if (keywordLength != keyword.size()) return false;
    for (size_t i = 0; i < keywordLength; ++i) {
        if (AsciiUpper(argument[i]) != keyword[i]) return false;
    }
    if (colon == nullptr) return false;
    char* text = TrimArgument(colon + 1);
    if (*text == 0) return false;
    *address = text;
    return true;
}

// What tells MAIL FROM and RCPT TO apart.
using AddressEvent = bool (SessionHost::*)(BSTR* address, SmtpActions* action);
struct EnvelopeVerb {
    std::string_view keyword;
    AddressEvent raise;        // MailFrom or MailTo
    const char* deniedBefore;  // the Deny reply: these, the address, deniedAfter
    const char* deniedAfter;
    const char* acceptedAfter;  // the 250 reply: "250 ", the address, this
    // A limit of the server that refuses the command before its event: the
    // reply, or null. `parsed` is the address with its parameters as sent.
    const char* (*refusal)(SessionHost& server, std::string_view parsed);
    void (*store)(SessionHost& server, std::u16string_view address, std::string_view parsed);
};

constexpr EnvelopeVerb kMailFrom = {
    "FROM",
    &SessionHost::RaiseMailFrom,
    "451 cannot receive mail from ",
    "\r\n",
    "... sender ok\r\n",
    [](SessionHost& server, std::string_view parsed) -> const char* {
        const int32_t limit = server.Options().maxMessageSize;
        if (limit <= 0) return nullptr;
        const MailParameters parameters = ParseMailParameters(parsed);
        if (!parameters.hasSize || parameters.size <= static_cast<uint64_t>(limit)) return nullptr;
        return "552 Message size exceeds fixed maximum message size\r\n";
    },
    [](SessionHost& server, std::u16string_view address, std::string_view parsed) {
        server.SetMailFrom(address);
        if (server.Options().smtpUtf8 && ParseMailParameters(parsed).smtpUtf8) {
            server.SetMessageSmtpUtf8(true);
        }
    }};

// Only the first accepted recipient is the message's MailTo; every one is
// among its recipients.
constexpr EnvelopeVerb kRcptTo = {
    "TO",
    &SessionHost::RaiseMailTo,
    "550 user ",
    " cannot receive mail, or doesn't exist\r\n",
    "... recipient ok\r\n",
    [](SessionHost& server, std::string_view) -> const char* {
        const int32_t limit = server.Options().maxRecipients;
        if (limit <= 0 || server.RecipientCount() < limit) return nullptr;
        return "452 Too many recipients\r\n";
    },
    [](SessionHost& server, std::u16string_view address, std::string_view) {
        if (server.MailTo().empty()) server.SetMailTo(address);
        server.AddRecipient(address);
    }};

// Replies with `before`, the address as one reply line, and `after`; a reply
// that fits is put together on the stack.
void ReplyWithAddress(Session& session, std::string_view before, std::string_view address,
                      std::string_view after) {
    char joined[512];
    if (before.size() + address.size() + after.size() > sizeof joined) {
        session.Reply(std::string(before) + OneReplyLine(std::string(address)) +
                      std::string(after));
        return;
    }
    char* next = joined + before.copy(joined, before.size());
    for (char c : address) *next++ = (c == '\r' || c == '\n') ? ' ' : c;
    next += after.copy(next, after.size());
    session.Reply(std::string_view(joined, static_cast<size_t>(next - joined)));
}

// Parses the address, asks the host in the verb's event, and answers with the
// address as the event left it.
bool EnvelopeCommand(Session& session, char* argument, int32_t length, const EnvelopeVerb& verb) {
    SessionHost& server = *session.host();
    std::string_view parsed;
    if (!ParseAddress(argument, length, verb.keyword, &parsed)) {
        session.Reply(kSyntaxError);
        return true;
    }
    if (const char* refusal = verb.refusal(server, parsed)) {
        session.Reply(refusal);
        return true;
    }
    BSTR raw = ClientBytesToBstr(parsed);
    SmtpActions action = Allow;
    const bool alive = (server.*verb.raise)(&raw, &action);
    const Bstr address = Bstr::Attach(raw);
    if (!alive) return false;
    // The address as bytes: those received while the host left it as it came.
    std::string converted;
    const bool asReceived = HostTextIsAscii(address.get(), parsed);
    if (!asReceived) converted = HostTextToBytes(address.get());
    const std::string_view text = asReceived ? parsed : std::string_view(converted);
    // A host's refusing reply refuses the command like Deny.
    if (action == Deny || session.HostRefuses()) {
        ReplyWithAddress(session, verb.deniedBefore, text, verb.deniedAfter);
    } else {
        verb.store(server, HostTextViewUpToNul(address.get()), parsed);
        ReplyWithAddress(session, "250 ", text, verb.acceptedAfter);
    }
    return true;
}

}  // namespace

bool HandleMail(Session& session, char* argument, int32_t length) {
    return EnvelopeCommand(session, argument, length, kMailFrom);
}

bool HandleRcpt(Session& session, char* argument, int32_t length) {
    return EnvelopeCommand(session, argument, length, kRcptTo);
}

}  // namespace ovt::smtp
