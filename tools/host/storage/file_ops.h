// The few file operations the storages share.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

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
// Writes all of `size` bytes, going on after interrupted and short writes.
bool WriteAll(int fd, const char* data, size_t size);
// Reads `fd` to its end, going on after interrupted reads, and hands each
// chunk to `take`; false (errno set by the read, or as `take` left it) when a
// read fails or `take` says false.
bool ReadEachChunk(int fd, const std::function<bool(const char* data, size_t size)>& take);
// Makes a new file (mode 0600, never an existing one) holding `content`.
// False with errno set when it cannot; a half-written file is removed.
bool CreateFileWith(const std::string& path, std::string_view content);
// Removes the files of `dir` that `isLeftover` picks by name; gives how many.
size_t RemoveFilesIf(const std::string& dir,
                     const std::function<bool(const std::string&)>& isLeftover);

}  // namespace ovt::host
