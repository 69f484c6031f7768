// The paths of MAIL FROM and RCPT TO as RFC 5321 (section 4.1.2) writes
// them, with the UTF-8 of RFC 6531 where SMTPUTF8 is offered:
//
//   Path     = "<" [ A-d-l ":" ] Mailbox ">"     (MAIL also "<>", RCPT also
//                                                 "<Postmaster>")
//   Mailbox  = Local-part "@" ( Domain / address-literal )
//   Local-part = Dot-string / Quoted-string
//
// An address literal is taken as "[" and printable bytes other than "[",
// "\" and "]", then "]": its inner syntax is not checked.
#pragma once

#include <cstddef>
#include <string_view>

namespace ovt::smtp {

enum class PathKind { Reverse, Forward };  // MAIL FROM's, RCPT TO's

// The length of the path at the start of `text` (through its ">", quoted
// strings skipped), or 0 when `text` does not start with "<" or has no ">"
// that ends one.
size_t PathLength(std::string_view text);

// Whether `path` (brackets included) is a path of its kind. `utf8` lets
// UTF-8 (valid sequences only) stand in local parts and domain labels.
bool IsValidPath(std::string_view path, PathKind kind, bool utf8);

// Whether the bytes hold anything above 0x7F.
bool HasNonAscii(std::string_view bytes);

}  // namespace ovt::smtp
