// The text form in which the registry file keeps its key tree.
//
//   ovt-registry 1
//   default "value of the root key"
//   key "CLSID"
//   key "CLSID" "{692472F4-B42E-4811-B87F-FD0748687E62}"
//     default "ovtSmtpServer Class"
//   key "CLSID" "{692472F4-B42E-4811-B87F-FD0748687E62}" "InprocServer32"
//     default "/usr/lib/libovtSmtpSrv.so"
//     value "ThreadingModel" "Apartment"
//
// The first line names the format. Every key has a `key` line listing the
// names on its path from the root; the `default` and `value` lines that
// follow it belong to it (those before the first `key` line belong to the
// root). Strings are UTF-8 between double quotes; a backslash escapes
// `\\`, `\"`, `\n`, `\r`, `\t` and `\uXXXX` (one UTF-16 code unit, for other
// control characters and for surrogates that have no partner). Leading
// spaces and empty lines are ignored.
#pragma once

#include <string>
#include <string_view>

#include "platform/registry/registry_tree.h"

namespace ovt::platform::registry {

std::string FormatKeyTree(const KeyTree& tree);

// Replaces `tree` with the keys of `text`. A malformed text gives
// REGDB_E_INVALIDVALUE, leaves `tree` empty and sets `errorLine` (when
// given) to the first line at fault. An empty text is an empty tree.
HRESULT ParseKeyTree(std::string_view text, KeyTree& tree, int* errorLine = nullptr);

}  // namespace ovt::platform::registry
