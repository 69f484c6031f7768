#include "handoff/received_header.h"

#include <cstdio>

namespace ovt::host {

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

std::string HeaderCommentSafe(std::string_view text, size_t maxBytes) {
    std::string out;
    for (char c : text.substr(0, maxBytes)) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = byte > 0x20 && byte < 0x7f && c != '(' && c != ')' && c != '[' &&
                           c != ']' && c != '\\' && c != ';';
        out += plain ? c : '?';
    }
    return out;
}

std::string HeaderDate(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const long offset = local.tm_gmtoff / 60;
    const long magnitude = offset < 0 ? -offset : offset;
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                  kDays[local.tm_wday % 7], local.tm_mday, kMonths[local.tm_mon % 12],
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                  offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    return text;
}

std::string ReceivedHeader(const ReceivedFacts& facts) {
    const bool v6 = facts.clientAddress.find(':') != std::string::npos;
    const std::string literal =
        "[" + std::string(v6 ? "IPv6:" : "") + HeaderCommentSafe(facts.clientAddress, 64) + "]";
    std::string line = "Received: from ";
    line += facts.helo.empty() ? std::string("unknown") : HeaderCommentSafe(facts.helo);
    line += " (";
    if (!facts.clientName.empty()) line += HeaderCommentSafe(facts.clientName) + " ";
    line += literal + ")\r\n";
    if (!facts.tlsProtocol.empty()) {
        line += "\t(using " + HeaderCommentSafe(facts.tlsProtocol, 32) + " with cipher " +
                HeaderCommentSafe(facts.tlsCipher, 96) + ")\r\n";
    }
    line += "\tby " + HeaderCommentSafe(facts.byHost) + " (ovt-smtpd) with " +
            ReceivedProtocol(facts) + " id " + HeaderCommentSafe(facts.id, 64) + "\r\n";
    if (facts.recipients.size() == 1) {
        // The address stands between angle brackets: those and anything
        // that would end the clause are kept out of it.
        std::string rcpt;
        for (char c : facts.recipients.front().substr(0, 512)) {
            const auto byte = static_cast<unsigned char>(c);
            rcpt += byte > 0x20 && byte != 0x7f && c != '<' && c != '>' && c != ';' ? c : '?';
        }
        line += "\tfor <" + rcpt + ">; " + HeaderDate(facts.when) + "\r\n";
    } else {
        line.insert(line.size() - 2, ";");
        line += "\t" + HeaderDate(facts.when) + "\r\n";
    }
    return line;
}

}  // namespace ovt::host
