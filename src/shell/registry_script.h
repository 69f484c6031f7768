// Registry scripts: the text form in which the component describes the
// registry entries of its classes.
//
//   HKCR
//   {
//       Orvanta.SmtpUser.2 = s 'SmtpUser Class'
//       {
//           CLSID = s '{C6880E42-41D1-459D-8829-B4136ECA9AC5}'
//       }
//       NoRemove CLSID
//       {
//           ForceRemove {C6880E42-41D1-459D-8829-B4136ECA9AC5} = s 'SmtpUser Class'
//           {
//               InprocServer32 = s '%MODULE%'
//               {
//                   val ThreadingModel = s 'both'
//               }
//               'Programmable'
//           }
//       }
//   }
//
// A script is any number of `HKCR { ... }` (or `HKEY_CLASSES_ROOT`) blocks.
// Inside a block each entry is a key: an optional flag, its name (a bare word
// or a name in single quotes), optionally `= s 'text'` for its default value,
// and optionally a block of further entries; or `val Name = s 'text'`, which
// sets a named value of the enclosing key. Tokens are separated by white
// space; `{` and `}` stand alone. Inside quotes a doubled '' is one quote.
// Flags and `val`, `s` are recognised in any case.
//
// Flags: `ForceRemove` deletes the key with its subkeys before it is written
// at registration; `NoRemove` keeps the key at unregistration (what the
// script names below it is still removed, and so are its `val` values);
// `Delete` removes the key with its subkeys at registration (what the script
// gives inside it is not written).
//
// Placeholders %NAME% anywhere in the text are replaced before the text is
// read, from the caller's map; %% stands for one %. A replacement is not
// scanned for placeholders again, but quotes in it count, so a text that goes
// inside quotes must have its quotes doubled (see DoubleQuotes).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/registry/registry_tree.h"

namespace ovt::shell::registry_script {

using Replacements = std::map<std::string, std::string, std::less<>>;

struct ScriptResult {
    HRESULT hr = S_OK;
    int line = 0;         // the line of the script at fault; 0 when none
    std::string message;  // "line 3: ..." on failure
    bool ok() const { return SUCCEEDED(hr); }
};

// The result code of a malformed script.
inline constexpr HRESULT kSyntaxError = E_INVALIDARG;

// Nesting and length limits of what a script may contain.
inline constexpr int kMaxNesting = 64;
inline constexpr size_t kMaxTokenLength = 65536;
inline constexpr size_t kMaxPlaceholderName = 64;

// Writes the script's entries into `keys`. The whole script is read before
// anything is written, so a malformed script changes nothing; a failure of
// the registry itself may leave part of the entries written (discard the
// transaction then).
ScriptResult Register(std::string_view script, const Replacements& replacements,
                      platform::registry::KeyTree& keys);

// Removes what the script names: every key that is not NoRemove, with its
// subkeys, and the `val` values of the NoRemove keys. Keys that are not there
// are skipped.
ScriptResult Unregister(std::string_view script, const Replacements& replacements,
                        platform::registry::KeyTree& keys);

// Doubles every single quote, for a replacement that goes inside quotes.
std::string DoubleQuotes(std::string_view text);

}  // namespace ovt::shell::registry_script
