// The bytes of command lines: trimming of arguments and ASCII upper case.
// A blank is an ASCII blank or control byte (1 to 32); bytes above 127 are
// text (they carry UTF-8). The NUL byte ends the text.
#pragma once

namespace ovt::smtp {

// Skips leading blanks, overwrites trailing blanks with NUL bytes, and returns
// the text from its first non-blank byte (empty when it held only blanks).
char* TrimArgument(char* text);

inline bool IsBlank(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}

// Upper case of ASCII letters only; every other byte stays as it is.
inline char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace ovt::smtp
