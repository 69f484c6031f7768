/*
 * Trims an argument within its own buffer, which must be writable and NUL-terminated. The forward
 * scan tests for NUL separately because IsBlank accepts it too.
 */
#include "smtp/argument_text.h"

#include <cstring>

namespace ovt::smtp {

char* TrimArgument(char* text) {
    while (*text != 0 && IsBlank(*text)) ++text;
    size_t n = std::strlen(text);
    while (n > 0 && IsBlank(text[n - 1])) text[--n] = 0;
    return text;
}

}  // namespace ovt::smtp
