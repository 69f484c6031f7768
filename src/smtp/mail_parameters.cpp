#include "smtp/mail_parameters.h"

#include <limits>

#include "smtp/argument_text.h"
#include "smtp/xtext.h"

namespace ovt::smtp {

namespace {

bool SameKeyword(std::string_view word, std::string_view upperKeyword) {
    if (word.size() != upperKeyword.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
        if (AsciiUpper(word[i]) != upperKeyword[i]) return false;
    }
    return true;
}

// Digits only; false for anything else or nothing.
bool ParseCount(std::string_view digits, uint64_t* value) {
    if (digits.empty()) return false;
    uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // The test asks whether n * 10 + digit would overflow without computing it:
        // 1844674407370955161 followed by 5 still fits, followed by 6 it saturates. A saturated n
        // stays so through all further digits.
        n = n > (std::numeric_limits<uint64_t>::max() - digit) / 10
                ? std::numeric_limits<uint64_t>::max()
                : n * 10 + digit;
    }
    *value = n;
    return true;
}

bool IsAlnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// esmtp-keyword = (ALPHA / DIGIT) *(ALPHA / DIGIT / "-")
bool IsKeyword(std::string_view word) {
    if (word.empty() || !IsAlnum(word.front())) return false;
    for (char c : word) {
        if (!IsAlnum(c) && c != '-') return false;
    }
    return true;
}

// esmtp-value = 1*(%d33-60 / %d62-126), and UTF-8 where SMTPUTF8 is offered.
bool IsValue(std::string_view value, bool utf8) {
    if (value.empty()) return false;
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 && utf8) continue;
        if (byte < 33 || byte > 126 || byte == '=') return false;
    }
    return true;
}

// Whether every decoded byte is printable ASCII or a space.
bool IsPrintable(std::string_view bytes, bool highBytes) {
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || (byte >= 0x80 && !highBytes)) return false;
    }
    return true;
}

// The parameters of an argument read leniently: after the address's closing
// ">", or after the first space of an address without brackets.
std::string_view LenientParameters(std::string_view argument) {
    size_t end = 0;
    if (!argument.empty() && argument.front() == '<') {
        end = argument.find('>');
        if (end == std::string_view::npos) return {};
        ++end;
    } else {
        end = argument.find(' ');
        if (end == std::string_view::npos) return {};
    }
    return argument.substr(end);
}

using ParameterReader = bool (*)(std::string_view value, bool hasValue, const ParameterOffer& offer,
                                 EnvelopeArgument* out);

bool ReadSize(std::string_view value, bool hasValue, const ParameterOffer&, EnvelopeArgument* out) {
    if (!hasValue) return false;  // leniently "SIZE" alone leaves an earlier SIZE=
    out->mail.hasSize = ParseCount(value, &out->mail.size);
    return out->mail.hasSize;
}

bool ReadSmtpUtf8(std::string_view, bool hasValue, const ParameterOffer&, EnvelopeArgument* out) {
    if (hasValue) return false;
    out->mail.smtpUtf8 = true;
    return true;
}

bool ReadBody(std::string_view value, bool hasValue, const ParameterOffer& offer,
              EnvelopeArgument* out) {
    if (!hasValue) return false;
    if (SameKeyword(value, "7BIT")) {
        out->mail.body = BodyType::SevenBit;
    } else if (SameKeyword(value, "8BITMIME")) {
        out->mail.body = BodyType::EightBitMime;
    } else if (SameKeyword(value, "BINARYMIME") && offer.binaryMime) {
        out->mail.body = BodyType::BinaryMime;
    } else {
        return false;
    }
    return true;
}

bool ReadRet(std::string_view value, bool, const ParameterOffer&, EnvelopeArgument* out) {
    if (SameKeyword(value, "FULL")) {
        out->mail.ret = DsnReturn::Full;
    } else if (SameKeyword(value, "HDRS")) {
        out->mail.ret = DsnReturn::Headers;
    } else {
        return false;
    }
    return true;
}

// At most 100 characters of xtext, printable ASCII once decoded.
bool ReadEnvId(std::string_view value, bool hasValue, const ParameterOffer&,
               EnvelopeArgument* out) {
    constexpr size_t kLongestEnvId = 100;
    if (!hasValue || value.size() > kLongestEnvId) return false;
    if (!DecodeXtext(value, &out->mail.envId) || out->mail.envId.empty() ||
        !IsPrintable(out->mail.envId, false)) {
        return false;
    }
    out->mail.hasEnvId = true;
    return true;
}

// "<>", or xtext: what the client says the message was submitted by; read and not kept.
bool ReadAuth(std::string_view value, bool hasValue, const ParameterOffer&, EnvelopeArgument*) {
    std::string decoded;
    return hasValue && (value == "<>" || DecodeXtext(value, &decoded));
}

// NEVER, or a list of SUCCESS, FAILURE and DELAY.
bool ReadNotify(std::string_view value, bool hasValue, const ParameterOffer&,
                EnvelopeArgument* out) {
    if (!hasValue) return false;
    std::string notify;
    bool never = false;
    while (true) {
        const size_t comma = value.find(',');
        const std::string_view item = value.substr(0, comma);
        std::string_view name;
        for (const std::string_view known : {"NEVER", "SUCCESS", "FAILURE", "DELAY"}) {
            if (SameKeyword(item, known)) name = known;
        }
        if (name.empty()) return false;
        never = never || name == "NEVER";
        if (!notify.empty()) notify += ',';
        notify += name;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    // NEVER stands alone.
    if (never && notify != "NEVER") return false;
    out->recipient.notify = std::move(notify);
    return true;
}

// addr-type ";" xtext, at most 500 characters; the address decoded.
bool ReadOrcpt(std::string_view value, bool hasValue, const ParameterOffer& offer,
               EnvelopeArgument* out) {
    constexpr size_t kLongestOrcpt = 500;
    if (!hasValue || value.size() > kLongestOrcpt) return false;
    const size_t semicolon = value.find(';');
    if (semicolon == std::string_view::npos) return false;
    const std::string_view type = value.substr(0, semicolon);
    if (!IsKeyword(type)) return false;
    std::string address;
    if (!DecodeXtext(value.substr(semicolon + 1), &address) || address.empty() ||
        !IsPrintable(address, offer.smtpUtf8)) {
        return false;
    }
    out->recipient.orcpt = std::string(type) + ";" + address;
    return true;
}

struct KnownParameter {
    std::string_view keyword;
    PathKind kind;                  // MAIL's or RCPT's
    bool ParameterOffer::*offered;  // null: always offered (BODY, with 8BITMIME)
    // Read leniently whether offered or not, and without refusing a bad value.
    bool always;
    ParameterReader read;
};

constexpr KnownParameter kParameters[] = {
    {"SIZE", PathKind::Reverse, &ParameterOffer::size, true, ReadSize},
    {"SMTPUTF8", PathKind::Reverse, &ParameterOffer::smtpUtf8, true, ReadSmtpUtf8},
    {"BODY", PathKind::Reverse, nullptr, true, ReadBody},
    {"RET", PathKind::Reverse, &ParameterOffer::dsn, false, ReadRet},
    {"ENVID", PathKind::Reverse, &ParameterOffer::dsn, false, ReadEnvId},
    {"AUTH", PathKind::Reverse, &ParameterOffer::auth, true, ReadAuth},
    {"NOTIFY", PathKind::Forward, &ParameterOffer::dsn, false, ReadNotify},
    {"ORCPT", PathKind::Forward, &ParameterOffer::dsn, false, ReadOrcpt},
};

std::string Refusal(std::string_view text) {
    return std::string(text) + "\r\n";
}

}  // namespace

std::string ReadEnvelopeArgument(std::string_view argument, PathKind kind,
                                 const ParameterOffer& offer, EnvelopeArgument* out) {
    const char* badAddress = kind == PathKind::Reverse ? "501 Bad sender address syntax\r\n"
                                                       : "501 Bad recipient address syntax\r\n";
    std::string_view rest;
    if (offer.strict) {
        const size_t length = PathLength(argument);
        if (length == 0 || !IsValidPath(argument.substr(0, length), kind, offer.smtpUtf8)) {
            return badAddress;
        }
        out->address = argument.substr(0, length);
        rest = argument.substr(length);
        if (!rest.empty() && rest.front() != ' ') return badAddress;
    } else {
        out->address = argument;
        rest = LenientParameters(argument);
    }
    uint32_t seen = 0;
    while (!rest.empty()) {
        const size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const size_t stop = rest.find(' ');
        const std::string_view word = rest.substr(0, stop);
        rest.remove_prefix(stop == std::string_view::npos ? rest.size() : stop);
        const size_t equals = word.find('=');
        const bool hasValue = equals != std::string_view::npos;
        const std::string_view keyword = word.substr(0, equals);
        const std::string_view value = hasValue ? word.substr(equals + 1) : std::string_view();
        if (offer.strict &&
            (!IsKeyword(keyword) || (hasValue && !IsValue(value, offer.smtpUtf8)))) {
            return "501 Syntax error in parameters\r\n";
        }
        const KnownParameter* known = nullptr;
        size_t index = 0;
        for (const KnownParameter& p : kParameters) {
            if (p.kind == kind && SameKeyword(keyword, p.keyword)) {
                known = &p;
                break;
            }
            ++index;
        }
        const bool offered =
            known != nullptr && (known->offered == nullptr || offer.*(known->offered));
        if (!offered && (offer.strict || known == nullptr || !known->always)) {
            if (offer.strict) return Refusal("555 Unsupported parameter " + std::string(keyword));
            continue;
        }
        const bool checked = offer.strict || !known->always;
        const uint32_t bit = 1u << index;
        if (checked && (seen & bit) != 0) {
            return Refusal("501 Duplicate " + std::string(known->keyword) + " parameter");
        }
        seen |= bit;
        if (!known->read(value, hasValue, offer, out) && checked) {
            return Refusal("501 Bad " + std::string(known->keyword) + " parameter");
        }
    }
    return {};
}

MailParameters ParseMailParameters(std::string_view address) {
    EnvelopeArgument argument;
    ReadEnvelopeArgument(address, PathKind::Reverse, ParameterOffer{}, &argument);
    return argument.mail;
}

}  // namespace ovt::smtp
