// Names that no other message of this or another process has.
#pragma once

#include <string>
#include <string_view>

namespace ovt::host {

// "<seconds>.M<microseconds>P<pid>Q<counter>": the unique part of a Maildir
// name, also used for the other storages. The counter grows per process.
std::string NextUniqueName();
// The same, written over `out` (its room is reused).
void NextUniqueName(std::string& out);

// Whether `name` holds a unique name made by a process that no longer runs
// (what a crash or a kill left behind); false for this process's own names.
bool MadeByEndedProcess(std::string_view name);

// This host's name as it may appear in a file name ('/' and ':' escaped as in Maildir).
std::string HostnameForFileNames();

}  // namespace ovt::host
