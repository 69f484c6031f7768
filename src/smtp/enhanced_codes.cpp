#include "smtp/enhanced_codes.h"

namespace ovt::smtp {

namespace {

// One row: the command answered (empty: any), the start of the reply's text
// (its code included), and the enhanced code; empty for none. The first row
// that matches gives the code, so the particular rows come before the
// general ones. The codes are those of RFC 3463 and the IANA registry of
// enhanced status codes.
struct CodeRow {
    std::string_view command;
    std::string_view start;
    std::string_view code;
};

constexpr CodeRow kCodes[] = {
    // Replies to HELO, EHLO and LHLO carry no code.
    {"HELO", "", ""},
    {"EHLO", "", ""},
    {"LHLO", "", ""},
    // Whatever the command, these texts say the same.
    {"", "421 timeout", "4.4.2"},
    {"", "421 Session time limit", "4.4.2"},
    {"", "421 Too many", "4.7.0"},
    {"", "500 ", "5.5.2"},
    {"", "530 ", "5.7.0"},
    {"", "535 ", "5.7.8"},
    {"", "538 ", "5.7.11"},
    {"", "552 ", "5.3.4"},
    {"", "554 Transaction failed", "5.6.0"},
    {"", "250 message accepted", "2.0.0"},
    {"", "550 could not accept message", "5.7.1"},
    {"", "554 Message refused", "5.7.1"},
    {"", "451 Requested action aborted", "4.3.0"},
    // The envelope.
    {"", "501 Bad sender address", "5.1.7"},
    {"", "501 Bad recipient address", "5.1.3"},
    {"", "553 Non-ASCII", "5.6.7"},
    {"", "555 ", "5.5.4"},
    {"MAIL", "250 ", "2.1.0"},
    {"MAIL", "451 ", "4.1.0"},
    {"RCPT", "250 ", "2.1.5"},
    {"RCPT", "550 ", "5.1.1"},
    {"RCPT", "452 ", "4.5.3"},
    {"VRFY", "250", "2.1.5"},
    {"VRFY", "550 ", "5.1.1"},
    {"EXPN", "250", "2.1.5"},
    {"EXPN", "550 ", "5.1.1"},
    // AUTH and its exchange.
    {"AUTH", "235 ", "2.7.0"},
    {"AUTH", "501 ", "5.7.0"},
    {"AUTH", "504 ", "5.5.4"},
    // The rest by the reply code alone.
    {"", "501 ", "5.5.4"},
    {"", "503 ", "5.5.1"},
    {"", "451 ", "4.3.0"},
    {"", "2", "2.0.0"},
    {"", "4", "4.0.0"},
    {"", "5", "5.0.0"},
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// 1 to 3 digits at `text[*at]`, moving past them.
bool TakeNumber(std::string_view text, size_t* at) {
    size_t n = 0;
    while (*at < text.size() && IsDigit(text[*at]) && n < 4) {
        ++*at;
        ++n;
    }
    return n >= 1 && n <= 3;
}

// Whether the text of a reply line (after its code and separator) starts
// with an enhanced code of the reply's class, followed by a space or the end.
bool StartsWithCode(std::string_view text, char replyClass) {
    if (text.size() < 5 || text[0] != replyClass || text[1] != '.') return false;
    size_t at = 2;
    if (!TakeNumber(text, &at) || at >= text.size() || text[at] != '.') return false;
    ++at;
    if (!TakeNumber(text, &at)) return false;
    return at == text.size() || text[at] == ' ' || text[at] == '\r';
}

}  // namespace

std::string_view EnhancedCodeFor(std::string_view reply, std::string_view command) {
    if (reply.empty() || reply[0] == '3') return {};
    for (const CodeRow& row : kCodes) {
        if (!row.command.empty() && row.command != command) continue;
        if (reply.starts_with(row.start)) return row.code;
    }
    return {};
}

std::string WithEnhancedCodes(std::string_view reply, std::string_view command) {
    const std::string_view code = EnhancedCodeFor(reply, command);
    if (code.empty()) return std::string(reply);
    std::string out;
    out.reserve(reply.size() + 8 * (code.size() + 1));
    while (!reply.empty()) {
        const size_t lf = reply.find('\n');
        const std::string_view line =
            lf == std::string_view::npos ? reply : reply.substr(0, lf + 1);
        reply.remove_prefix(line.size());
        // "ddd " or "ddd-", then the text.
        if (line.size() < 4 || (line[3] != ' ' && line[3] != '-') ||
            StartsWithCode(line.substr(4), line[0])) {
            out.append(line);
            continue;
        }
        out.append(line.substr(0, 4));
        out.append(code);
        if (line.size() > 4 && line[4] != '\r' && line[4] != '\n') out += ' ';
        out.append(line.substr(4));
    }
    return out;
}

}  // namespace ovt::smtp
