// Files by descriptor: opening, size, truncation, reading, writing whole
// buffers, temporary files and removal. Every descriptor is close-on-exec and
// every file this creates is readable and writable by its owner only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ovt::platform {

constexpr int kNoFile = -1;  // what the open calls return when they fail

// How OpenFileForWriting treats a file that exists already.
enum class FileWriteMode {
    kKeep,      // writes start at the beginning, over the old bytes
    kAppend,    // every write goes to the end
    kTruncate,  // the file is emptied first
};

// Opens an existing file for reading; kNoFile when it cannot be opened.
int OpenFileForReading(const char* path);
// Opens a file for writing, creating it (mode 0600) when it does not exist;
// kNoFile when it cannot be opened.
int OpenFileForWriting(const char* path, FileWriteMode mode);
// Makes a new file (mode 0600) and opens it for writing; kNoFile when the
// name exists already (as anything, a dangling link too) or cannot be made.
int OpenNewFileForWriting(const char* path);
// The size of the open file in bytes; false when it cannot be had.
bool GetFileSize(int fd, int64_t* size);
// Cuts or extends the open file to `length` bytes.
bool TruncateFile(int fd, int64_t length);
// Moves the file position to `offset` bytes from the beginning.
bool SeekFile(int fd, int64_t offset);
// Reads up to `count` bytes, going on after interruptions: the count read,
// 0 at the end of the file, -1 on an error.
int64_t ReadFromFile(int fd, char* bytes, size_t count);
// Writes all `count` bytes, going on after partial writes and interruptions;
// false when a write fails or takes nothing.
bool WriteAll(int fd, const char* bytes, size_t count);
// Closes the descriptor; false when the close reports an error (for a file
// that was written, a write that did not reach the file).
bool CloseFile(int fd);
// Removes the file's name from its directory.
bool RemoveFile(const char* path);

// How ReadWholeFile ended.
enum class WholeFileRead {
    kDone,
    kMissing,     // there is no file at the path
    kNotOpened,   // the file exists but cannot be opened
    kNotRegular,  // with regularOnly: not a regular file, or its kind cannot be had
    kFailed,      // a read failed, or the file holds more than the limit
};
// Reads the whole file at `path` into `bytes` (emptied first), at most
// `limit` bytes. With `regularOnly` the file must be a regular one no larger
// than the limit before a byte is read.
WholeFileRead ReadWholeFile(const std::string& path, size_t limit, bool regularOnly,
                            std::vector<uint8_t>* bytes);

// The directory part of `path`: "." when it names none, "/" at the root.
std::string DirectoryOf(const std::string& path);

// The step at which ReplaceFileContents stopped.
enum class ReplaceStep { kDone, kCreate, kWrite };
// Replaces the file at `path` whole: writes the bytes to a temporary file
// beside it (mode 0600), syncs it, renames it over `path` and syncs the
// directory, so that a reader sees the old file or the new one, never a part.
// The temporary file has a unique name made from `path`, or the name
// `fixedTemporary` when one is given: a name the caller alone writes (under
// a lock), where a file an interrupted replacement left is replaced too. On
// failure the temporary file is removed; `createError` gets the errno of a
// temporary file that could not be created.
ReplaceStep ReplaceFileContents(const std::string& path, const char* bytes, size_t count,
                                const std::string& fixedTemporary = std::string(),
                                int* createError = nullptr);

// The directory for temporary files, ending in '/': $TMPDIR, or /tmp when it
// is unset or empty.
std::string TemporaryDirectory();
// Creates a new empty file named `prefix` + six unique characters + `suffix`
// in the temporary directory and returns its path; empty when none can be
// created.
std::string CreateTemporaryFile(const char* prefix, const char* suffix);

}  // namespace ovt::platform
