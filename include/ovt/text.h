// Text conversion between host text (UTF-16 BSTR) and protocol bytes.
//
// The narrow code page is UTF-8. Both directions replace what cannot be
// converted (an unpaired surrogate, an invalid byte sequence) with U+FFFD.
// Narrow text ends at its first NUL; ASCII passes unchanged both ways.
#pragma once

#include <string>
#include <string_view>

#include "ovt/oleauto.h"

namespace ovt {

// UTF-16 to UTF-8, converting all of `text` (NUL characters included).
std::string WideToNarrow(std::u16string_view text);
// A BSTR to UTF-8, up to its first NUL character; null gives "".
std::string BstrToNarrow(BSTR text);
// UTF-8 to UTF-16, converting all of `bytes`.
std::u16string NarrowToWide(std::string_view bytes);
// UTF-8 bytes up to their first NUL to a new BSTR (caller frees).
BSTR NarrowToBstr(std::string_view bytes);

}  // namespace ovt
