/*
 * Scans the text behind the sender's address once, word by word, and fills a result that starts
 * out with nothing set. ParseMailParameters finds the end of the address and cuts the words,
 * SameKeyword matches their names and ParseCount reads the SIZE value. Malformed input is not
 * reported: an unclosed bracket simply yields the empty result.
 */
#include "smtp/mail_parameters.h"

#include <limits>

#include "smtp/argument_text.h"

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

}  // namespace

MailParameters ParseMailParameters(std::string_view address) {
    MailParameters result;
    size_t end = 0;
    if (!address.empty() && address.front() == '<') {
        end = address.find('>');
        if (end == std::string_view::npos) return result;
        ++end;
    } else {
        end = address.find(' ');
        if (end == std::string_view::npos) return result;
    }
    std::string_view rest = address.substr(end);
    while (!rest.empty()) {
        const size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const size_t stop = rest.find(' ');
        const std::string_view word = rest.substr(0, stop);
        rest.remove_prefix(stop == std::string_view::npos ? rest.size() : stop);
        const size_t equals = word.find('=');
        const std::string_view keyword = word.substr(0, equals);
        if (equals != std::string_view::npos && SameKeyword(keyword, "SIZE")) {
            // The last SIZE decides hasSize, but a failed parse leaves size as it was: "SIZE=10
            // SIZE=x" ends with hasSize false and size 10.
            result.hasSize = ParseCount(word.substr(equals + 1), &result.size);
        } else if (equals == std::string_view::npos && SameKeyword(keyword, "SMTPUTF8")) {
            result.smtpUtf8 = true;
        }
    }
    return result;
}

}  // namespace ovt::smtp
