// Address parsing for the recipient policy and for VRFY.
#include "options/address_rules.h"

namespace ovt::host {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string_view BareAddress(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    if (!text.empty() && text.front() == '<') {
        // With a closing '>' at index close, the text between the brackets is close - 1 characters
        // long: "<a@b> X" has it at 4 and gives the 3 of "a@b". "<>" gives an empty address, and
        // without a '>' the whole rest is taken.
        const size_t close = text.find('>');
        return close == std::string_view::npos ? text.substr(1) : text.substr(1, close - 1);
    }
    size_t end = 0;
    while (end < text.size() && !IsBlank(text[end])) ++end;
    return text.substr(0, end);
}

bool InAcceptedDomain(std::string_view text, const std::vector<std::string>& domains) {
    const std::string_view address = BareAddress(text);
    for (const std::string& domain : domains) {
        if (address.size() < domain.size() + 1) continue;
        const std::string_view tail = address.substr(address.size() - domain.size() - 1);
        if (tail.front() != '@') continue;
        bool same = true;
        for (size_t i = 0; i < domain.size() && same; ++i) {
            same = LowerAscii(tail[i + 1]) == domain[i];
        }
        if (same) return true;
    }
    return false;
}

std::string_view LocalPart(std::string_view text) {
    const std::string_view address = BareAddress(text);
    const size_t at = address.rfind('@');
    return at == std::string_view::npos ? address : address.substr(0, at);
}

}  // namespace ovt::host
