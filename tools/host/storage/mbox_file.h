// What the mailbox file of --mbox is made of, and keeping it readable after
// a crash.
//
// A mailbox on this system is a series of messages, each a "From " line,
// its header and body with LF line ends, and one empty line; a body line
// that starts with "From " after any number of '>' has one more '>' (the
// mboxrd quoting, which the component does). So a mailbox that a writer
// left whole is empty or ends with an empty line, and a line that starts
// with "From " right after an empty line starts a message. A writer killed
// halfway leaves a tail that ends anywhere: before each append it is cut
// off and kept in a file beside the mailbox, so that the next message does
// not run on from the cut bytes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace ovt::host {

// Reads the message file the component wrote (CR LF line ends) from `fd`
// and hands it on with LF line ends; a CR that no LF follows stays. False
// (errno set) when a read fails or `take` says false.
bool ReadWithLfLineEnds(int fd, const std::function<bool(const char* data, size_t size)>& take);

// Puts `text` after the first line of the file at `path` (the component's
// From line), through a new file renamed over it. False (errno set) when
// that cannot be done; the file is then as it was.
bool InsertAfterFirstLine(const std::string& path, std::string_view text);

// Whether the first `size` bytes of the mailbox end where a message may
// begin: nothing, or an empty line (LF LF, or CR LF CR LF as older
// mailboxes of this program have it).
bool EndsWhereAMessageMayBegin(int fd, off_t size);

// The offset of the last message's "From " line within the first `size`
// bytes: the start of the last line that follows an empty line (or starts
// the file) and begins with "From " (or, at the very end, with a part of
// it). Nothing when there is none, or a read fails.
std::optional<off_t> LastMessageStart(int fd, off_t size);

// How the mailbox's bytes from `from` to `size` compare with the message
// file `spool` as an append writes it (with LF line ends).
enum class TailMatch {
    PartOrAll,    // they are its first bytes, or all of it and nothing more
    AllThenMore,  // all of it, and more after it
    Other,        // something else (or a read failed)
};
TailMatch CompareTailWithMessage(int fd, off_t from, off_t size, int spool);

// Moves the mailbox's bytes from `from` to `size` into a new file beside
// `mailbox` (MAILBOX.unacknowledged.UNIQUE, mode 0600), flushed when
// `fsync`, and cuts the mailbox back to `from`. Gives the new file's path.
bool SetTailApart(int fd, off_t from, off_t size, const std::string& mailbox, bool fsync,
                  std::string* savedTo, std::string* error);

}  // namespace ovt::host
