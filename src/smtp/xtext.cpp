/*
 * Decodes in one left-to-right pass that stops at the first character the encoding does not
 * permit, so on false the output may hold the bytes decoded before it.
 */
#include "smtp/xtext.h"

namespace ovt::smtp {

namespace {

int HexDigit(char c) {
    // Lower-case digits give -1, so "+2b" is refused while "+2B" decodes to "+".
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool DecodeXtext(std::string_view text, std::string* decoded) {
    decoded->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            // Both digits must be present: "a+4" has i = 1 and size 3, so it is refused; "a+41"
            // gives "aA".
            if (i + 2 >= text.size()) return false;
            const int high = HexDigit(text[i + 1]);
            const int low = HexDigit(text[i + 2]);
            if (high < 0 || low < 0) return false;
            *decoded += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (c >= '!' && c <= '~' && c != '=') {
            *decoded += c;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace ovt::smtp
