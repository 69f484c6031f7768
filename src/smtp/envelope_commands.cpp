// MAIL FROM and RCPT TO.
#include <cstring>
#include <string>

#include "ovt/host.h"
#include "smtp/argument_text.h"
#include "smtp/command_table.h"
#include "smtp/mail_parameters.h"
#include "smtp/path_syntax.h"
#include "smtp/session.h"
#include "smtp/text_conversions.h"

namespace ovt::smtp {

namespace {

constexpr const char* kSyntaxError = "501 syntax error in parameters scanning\r\n";

constexpr const char* kNonAscii = "553 Non-ASCII address requires SMTPUTF8\r\n";

// "KEYWORD:argument": the keyword compared without regard to case and with
// nothing between it and the colon; the argument (the address and its
// parameters) trimmed. False on a syntax error.
bool ParseAddress(Argument argument, std::string_view keyword, std::string_view* address) {
    char* colon = std::strchr(argument.text, ':');
    const size_t keywordLength = colon != nullptr ? static_cast<size_t>(colon - argument.text)
                                                  : static_cast<size_t>(argument.length);
    if (keywordLength != keyword.size()) return false;
    for (size_t i = 0; i < keywordLength; ++i) {
        if (AsciiUpper(argument.text[i]) != keyword[i]) return false;
    }
    if (colon == nullptr) return false;
    char* text = TrimArgument(colon + 1);
    if (*text == 0) return false;
    *address = text;
    return true;
}

// What tells MAIL FROM and RCPT TO apart.
using AddressEvent = bool (ServerLink::*)(BSTR* address, SmtpActions* action);
struct EnvelopeVerb {
    std::string_view keyword;
    PathKind kind;
    AddressEvent raise;  // MailFrom or MailTo
    VerdictEvent event;
    const char* deniedBefore;  // the Deny reply: these, the address, deniedAfter
    const char* deniedAfter;
    const char* acceptedAfter;  // the 250 reply: "250 ", the address, this
    // A limit of the server that refuses the command before its event: the
    // reply, or null.
    const char* (*refusal)(Session& session, const EnvelopeArgument& argument);
    // Records the accepted address (as the event left it) on the transaction.
    void (*store)(Session& session, std::u16string_view address, const EnvelopeArgument& argument);
};

// With StrictParameters and SMTPUTF8 offered, an address that is not ASCII
// needs a transaction that declared SMTPUTF8.
bool NeedsSmtpUtf8(const Session& session, std::string_view address, bool declared) {
    const SessionSettings& settings = session.settings();
    return settings.strictParameters && settings.smtpUtf8 && !declared && HasNonAscii(address);
}

constexpr EnvelopeVerb kMailFrom = {
    "FROM",
    PathKind::Reverse,
    &ServerLink::RaiseMailFrom,
    VerdictEvent::MailFrom,
    "451 cannot receive mail from ",
    "\r\n",
    "... sender ok\r\n",
    [](Session& session, const EnvelopeArgument& argument) -> const char* {
        const MailParameters& parameters = argument.mail;
        if (NeedsSmtpUtf8(session, argument.address, parameters.smtpUtf8)) return kNonAscii;
        const int32_t limit = session.settings().maxMessageSize;
        if (limit <= 0) return nullptr;
        if (!parameters.hasSize || parameters.size <= static_cast<uint64_t>(limit)) return nullptr;
        return "552 Message size exceeds fixed maximum message size\r\n";
    },
    [](Session& session, std::u16string_view address, const EnvelopeArgument& argument) {
        Transaction& transaction = session.transaction();
        transaction.mailFrom.assign(address);
        transaction.parameters = argument.mail;
        if (session.settings().smtpUtf8 && argument.mail.smtpUtf8) transaction.smtpUtf8 = true;
    }};

// Only the first accepted recipient is the message's MailTo; every one is
// among its recipients.
constexpr EnvelopeVerb kRcptTo = {
    "TO",
    PathKind::Forward,
    &ServerLink::RaiseMailTo,
    VerdictEvent::MailTo,
    "550 user ",
    " cannot receive mail, or doesn't exist\r\n",
    "... recipient ok\r\n",
    [](Session& session, const EnvelopeArgument& argument) -> const char* {
        if (NeedsSmtpUtf8(session, argument.address, session.transaction().smtpUtf8)) {
            return kNonAscii;
        }
        const int32_t limit = session.settings().maxRecipients;
        if (limit <= 0 || session.transaction().recipients.size() < static_cast<size_t>(limit)) {
            return nullptr;
        }
        return "452 Too many recipients\r\n";
    },
    [](Session& session, std::u16string_view address, const EnvelopeArgument& argument) {
        Transaction& transaction = session.transaction();
        if (transaction.mailTo.empty()) transaction.mailTo.assign(address);
        transaction.recipients.emplace_back(address);
        const RecipientParameters& declared = argument.recipient;
        if (!declared.notify.empty() || !declared.orcpt.empty()) {
            transaction.recipientParameters.resize(transaction.recipients.size());
            transaction.recipientParameters.back() = declared;
        }
    }};

// What the server offers this session now.
ParameterOffer OfferedParameters(const Session& session) {
    const SessionSettings& settings = session.settings();
    ParameterOffer offer;
    offer.strict = settings.strictParameters;
    offer.size = settings.maxMessageSize > 0;
    offer.smtpUtf8 = settings.smtpUtf8;
    offer.dsn = settings.dsn;
    offer.binaryMime = settings.chunking && settings.binaryMime;
    offer.auth = settings.authentication != AuthInvalid && session.AuthAllowedHere();
    return offer;
}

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

// The answer to the verb's event: `text` is the address as the reply shows
// it, `address` as the transaction keeps it. A host's refusing reply refuses
// the command like Deny.
bool AnswerEnvelope(Session& session, const EnvelopeVerb& verb, SmtpActions action,
                    std::string_view text, std::u16string_view address,
                    const EnvelopeArgument& parameters) {
    if (action == Deny || session.HostRefuses()) {
        ReplyWithAddress(session, verb.deniedBefore, text, verb.deniedAfter);
    } else {
        verb.store(session, address, parameters);
        ReplyWithAddress(session, "250 ", text, verb.acceptedAfter);
    }
    return true;
}

// Parses the address, asks the host in the verb's event, and answers with the
// address as the event left it (later, when the host deferred its verdict).
bool EnvelopeCommand(Session& session, Argument argument, const EnvelopeVerb& verb) {
    std::string_view whole;
    if (!ParseAddress(argument, verb.keyword, &whole)) {
        session.Reply(kSyntaxError);
        return true;
    }
    EnvelopeArgument parameters;
    const std::string malformed =
        ReadEnvelopeArgument(whole, verb.kind, OfferedParameters(session), &parameters);
    if (!malformed.empty()) {
        session.Reply(malformed);
        return true;
    }
    if (const char* refusal = verb.refusal(session, parameters)) {
        session.Reply(refusal);
        return true;
    }
    const std::string_view parsed = parameters.address;
    parameters.address = {};  // a view into the line, which a deferred answer outlives
    BSTR raw = ClientBytesToBstr(parsed);
    SmtpActions action = Allow;
    const bool goOn = session.RaiseVerdict(verb.event, verb.raise, &raw, &action);
    const Bstr address = Bstr::Attach(raw);
    if (!goOn) return false;
    // The address as bytes: those received while the host left it as it came.
    std::string converted;
    const bool asReceived = HostTextIsAscii(address.get(), parsed);
    if (!asReceived) converted = HostTextToBytes(address.get());
    const std::string_view text = asReceived ? parsed : std::string_view(converted);
    if (session.deferred()) {
        // The line goes away: what the answer needs is kept.
        return session.AwaitVerdict([&verb, text = std::string(text),
                                     kept = std::u16string(HostTextViewUpToNul(address.get())),
                                     parameters](Session& later, SmtpActions verdict, bool) {
            return AnswerEnvelope(later, verb, verdict, text, kept, parameters);
        });
    }
    return AnswerEnvelope(session, verb, action, text, HostTextViewUpToNul(address.get()),
                          parameters);
}

}  // namespace

bool HandleMail(Session& session, Argument argument) {
    return EnvelopeCommand(session, argument, kMailFrom);
}

bool HandleRcpt(Session& session, Argument argument) {
    return EnvelopeCommand(session, argument, kRcptTo);
}

}  // namespace ovt::smtp
