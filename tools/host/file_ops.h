// The few file operations the storages share.
#pragma once

#include <string>

namespace ovt::host {

// Makes `dir` and its missing parents with mode 0700; true when it exists as a directory.
bool MakeDirectories(const std::string& dir, std::string* error);
// Flushes a file's content (or a directory's entries) to the disk.
bool SyncPath(const std::string& path, bool directory);
// Whether anything exists under this name.
bool PathExists(const std::string& path);
// The directory part of a path ("." when it has none).
std::string DirectoryOf(const std::string& path);
// The last part of a path.
std::string BaseNameOf(const std::string& path);
// Removes a file; one that is already gone is no error.
void RemoveFile(const std::string& path);

}  // namespace ovt::host
