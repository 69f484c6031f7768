// Names that no other message of this or another process has.
#pragma once

#include <string>

namespace ovt::host {

// "<seconds>.M<microseconds>P<pid>Q<counter>": the unique part of a Maildir
// name, also used for the other storages. The counter grows per process.
std::string NextUniqueName();

// This host's name as it may appear in a file name ('/' and ':' escaped as in Maildir).
std::string HostnameForFileNames();

}  // namespace ovt::host
