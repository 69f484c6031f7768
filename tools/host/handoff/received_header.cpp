/*
 * Writes the Received field from a ReceivedFacts, appending piece by piece to the caller's string.
 * Text from the facts passes through a filter that puts '?' for bytes that could break the field's
 * syntax, while the fixed parts and line folds are added as they are. The date goes through a
 * stack buffer, which HeaderDate uses as well.
 */
#include "handoff/received_header.h"

#include <cstdio>
#include <string_view>

namespace ovt::host {

// LMTP is tested first, so `extended` plays no part there. EHLO with TLS and a login gives "ESMTP"
// + "S" + "A" = "ESMTPSA"; with SMTPUTF8 as well it is "UTF8SMTPSA".
std::string ReceivedProtocol(const ReceivedFacts& facts) {
    std::string name;
    if (facts.lmtp) {
        name = facts.smtpUtf8 ? "UTF8LMTP" : "LMTP";
    } else if (facts.smtpUtf8) {
        name = "UTF8SMTP";
    } else if (facts.extended) {
        name = "ESMTP";
    } else {
        // HELO: the plain protocol has no marks (TLS still shows in the
        // "using" comment; AUTH needs EHLO).
        return "SMTP";
    }
    if (!facts.tlsProtocol.empty()) name += "S";
    if (facts.authenticated) name += "A";
    return name;
}

namespace {

void AppendCommentSafe(std::string& out, std::string_view text, size_t maxBytes) {
    for (char c : text.substr(0, maxBytes)) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain =
            byte > 0x20 && byte < 0x7f && c != '(' && c != ')' && c != '\\' && c != ';';
        out += plain ? c : '?';
    }
}

// The date into `text`; gives its length.
int FormatHeaderDate(std::time_t when, char (&text)[64]) {
    std::tm local{};
    localtime_r(&when, &local);
    // Tables of its own keep the names English whatever the locale.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Minutes east of UTC. For -12600 seconds this is -210; the sign is printed apart, and 210 /
    // 60 and 210 % 60 give "-0330".
    const long offset = local.tm_gmtoff / 60;
    const long magnitude = offset < 0 ? -offset : offset;
    return std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                         kDays[local.tm_wday % 7], local.tm_mday, kMonths[local.tm_mon % 12],
                         local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                         offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

}  // namespace

std::string HeaderCommentSafe(std::string_view text, size_t maxBytes) {
    std::string out;
    AppendCommentSafe(out, text, maxBytes);
    return out;
}

std::string HeaderDate(std::time_t when) {
    char text[64];
    const int length = FormatHeaderDate(when, text);
    return std::string(text, static_cast<size_t>(length));
}

std::string ReceivedHeader(const ReceivedFacts& facts) {
    std::string line;
    AppendReceivedHeader(facts, line);
    return line;
}

void AppendReceivedHeader(const ReceivedFacts& facts, std::string& out) {
    out += "Received: from ";
    if (facts.helo.empty()) {
        out += "unknown";
    } else {
        AppendCommentSafe(out, facts.helo, 255);
    }
    out += " (";
    if (!facts.clientName.empty()) {
        AppendCommentSafe(out, facts.clientName, 255);
        out += ' ';
    }
    out += '[';
    // Only IPv6 text holds a colon, and mail syntax wants the tag before such an address.
    if (facts.clientAddress.find(':') != std::string::npos) out += "IPv6:";
    AppendCommentSafe(out, facts.clientAddress, 64);
    out += "])\r\n";
    if (!facts.tlsProtocol.empty()) {
        out += "\t(using ";
        AppendCommentSafe(out, facts.tlsProtocol, 32);
        out += " with cipher ";
        AppendCommentSafe(out, facts.tlsCipher, 96);
        out += ")\r\n";
    }
    out += "\tby ";
    AppendCommentSafe(out, facts.byHost, 255);
    out += " (ovt-smtpd) with ";
    out += ReceivedProtocol(facts);
    out += " id ";
    AppendCommentSafe(out, facts.id, 64);
    char date[64];
    const int dateLength = FormatHeaderDate(facts.when, date);
    // With several recipients the clause is left out, so that none of them learns of the others
    // from the header. Both branches write the semicolon that must stand before the date.
    if (facts.recipients.size() == 1) {
        // The address stands between angle brackets: those and anything
        // that would end the clause are kept out of it.
        out += "\r\n\tfor <";
        for (char c : std::string_view(facts.recipients.front()).substr(0, 512)) {
            const auto byte = static_cast<unsigned char>(c);
            // Unlike in the other clauses, bytes from 0x80 up pass, which keeps an
            // internationalized address readable.
            out += byte > 0x20 && byte != 0x7f && c != '<' && c != '>' && c != ';' ? c : '?';
        }
        out += ">; ";
    } else {
        out += ";\r\n\t";
    }
    out.append(date, static_cast<size_t>(dateLength));
    out += "\r\n";
}

}  // namespace ovt::host
