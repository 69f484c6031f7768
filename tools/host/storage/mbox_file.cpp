// Line ends, message boundaries and cut tails of a mailbox file.
#include "storage/mbox_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "storage/file_ops.h"
#include "storage/unique_name.h"

namespace ovt::host {
namespace {

constexpr std::string_view kFrom = "From ";

// Reads exactly `size` bytes at `offset`.
bool ReadAt(int fd, off_t offset, char* data, size_t size) {
    // pread leaves the descriptor's own offset alone, so looking at the mailbox does not move it
    // for other users of the descriptor.
    while (size > 0) {
        const ssize_t n = pread(fd, data, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;  // the file is shorter than it was
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

}  // namespace

// Drops each CR that an LF follows and copies the rest in runs. A CR at the end of a chunk is held
// until the next one decides: "a\r" then "\nb" hands on "a" and "\nb", while "a\r" then "b" hands
// on "a" and "\rb". Reading starts at the descriptor's current offset.
bool ReadWithLfLineEnds(int fd, const std::function<bool(const char* data, size_t size)>& take) {
    std::string out;
    bool heldCr = false;  // the chunk before ended in a CR
    const bool read = ReadEachChunk(fd, [&](const char* data, size_t size) {
        out.clear();
        out.reserve(size + 1);
        size_t i = 0;
        // data[0] exists: ReadEachChunk ends at a read of zero bytes and never passes an empty
        // chunk.
        if (heldCr && data[0] != '\n') out += '\r';
        heldCr = false;
        while (i < size) {
            const char* cr = static_cast<const char*>(std::memchr(data + i, '\r', size - i));
            const size_t end = cr == nullptr ? size : static_cast<size_t>(cr - data);
            out.append(data + i, end - i);
            if (cr == nullptr) break;
            if (end + 1 == size) {
                heldCr = true;  // whether an LF follows is in the next chunk
            } else if (data[end + 1] != '\n') {
                out += '\r';
            }
            i = end + 1;
        }
        // A chunk that was a single held CR leaves nothing to hand on yet.
        return out.empty() || take(out.data(), out.size());
    });
    if (!read) return false;
    return !heldCr || take("\r", 1);
}

bool InsertAfterFirstLine(const std::string& path, std::string_view text) {
    const int from = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) return false;
    const std::string made = path + ".new";
    // O_TRUNC, so a ".new" file left from an earlier attempt is overwritten and does not block
    // this one.
    const int to = open(made.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool inserted = false;
    bool ok = to >= 0 && ReadEachChunk(from, [&](const char* data, size_t size) {
                  if (inserted) return WriteAll(to, data, size);
                  const char* lf = static_cast<const char*>(std::memchr(data, '\n', size));
                  // The first line may span chunks; they are copied unchanged until its LF turns
                  // up.
                  if (lf == nullptr) return WriteAll(to, data, size);
                  const size_t head = static_cast<size_t>(lf - data) + 1;
                  inserted = true;
                  return WriteAll(to, data, head) && WriteAll(to, text.data(), text.size()) &&
                         WriteAll(to, data + head, size - head);
              });
    const int saved = errno;
    close(from);
    if (to >= 0 && close(to) != 0) ok = false;
    // Without any LF there was no place for the text, so that counts as a failure and the copy is
    // dropped. The rename comes last, when the copy is complete and closed.
    ok = ok && inserted && std::rename(made.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(made.c_str());
        errno = saved != 0 ? saved : EIO;
    }
    return ok;
}

bool EndsWhereAMessageMayBegin(int fd, off_t size) {
    if (size == 0) return true;
    char tail[4] = {};
    const size_t n = size >= 4 ? 4 : static_cast<size_t>(size);
    // A failed read also answers false, which sends the caller on to look for a cut tail.
    if (!ReadAt(fd, size - static_cast<off_t>(n), tail, n)) return false;
    const std::string_view end(tail, n);
    return end.ends_with("\n\n") || end == "\r\n\r\n";
}

std::optional<off_t> LastMessageStart(int fd, off_t size) {
    // The tail is read backwards in growing windows; a line start is judged
    // only where the window also holds the line before it.
    off_t window = 64 * 1024;
    std::vector<char> buffer;
    while (true) {
        const off_t base = size > window ? size - window : 0;
        buffer.resize(static_cast<size_t>(size - base));
        if (!ReadAt(fd, base, buffer.data(), buffer.size())) return std::nullopt;
        const auto at = [&](off_t offset) { return buffer[static_cast<size_t>(offset - base)]; };
        // The test below looks back as far as p - 3, which must lie inside the window. Starts
        // nearer to its edge are judged in the next, larger window.
        const off_t lowest = base == 0 ? 0 : base + 3;
        for (off_t p = size - 1; p >= lowest; --p) {
            if (p > 0) {
                // The line before p must be empty: p follows LF LF, CR LF CR
                // LF, or a lone LF or CR LF at the start of the file.
                if (at(p - 1) != '\n') continue;
                const bool empty = p == 1 || at(p - 2) == '\n' ||
                                   (at(p - 2) == '\r' && (p == 2 || at(p - 3) == '\n'));
                if (!empty) continue;
            }
            // Near the end fewer than five bytes may remain: a mailbox cut after "\n\nFro"
            // compares three bytes and still matches.
            const size_t n = std::min<size_t>(kFrom.size(), static_cast<size_t>(size - p));
            if (std::memcmp(&buffer[static_cast<size_t>(p - base)], kFrom.data(), n) == 0) return p;
        }
        if (base == 0) return std::nullopt;
        window *= 4;
    }
}

// Walks the mailbox and the converted spool side by side. With `from` 100 and `size` 150, a
// message of 80 or 50 bytes that agrees gives PartOrAll, and one of 30 gives AllThenMore. `from`
// must not exceed `size`, or the subtraction below wraps.
TailMatch CompareTailWithMessage(int fd, off_t from, off_t size, int spool) {
    off_t at = from;
    bool differs = false;
    std::vector<char> got;
    const bool completed = ReadWithLfLineEnds(spool, [&](const char* data, size_t n) {
        const size_t compare = std::min(n, static_cast<size_t>(size - at));
        got.resize(compare);
        if (compare > 0 &&
            (!ReadAt(fd, at, got.data(), compare) || std::memcmp(got.data(), data, compare) != 0)) {
            differs = true;
            return false;
        }
        at += static_cast<off_t>(compare);
        return compare == n;  // false once the mailbox ends inside the message
    });
    if (differs) return TailMatch::Other;
    // Mailbox bytes are left over: either the spool was read to its end, or reading it failed and
    // nothing can be concluded.
    if (at < size) return completed ? TailMatch::AllThenMore : TailMatch::Other;
    return TailMatch::PartOrAll;
}

// Copies first and cuts last: until the copy is written, closed and, if asked, flushed, the
// mailbox keeps its bytes, so a failure before then loses nothing.
bool SetTailApart(int fd, off_t from, off_t size, const std::string& mailbox, bool fsync,
                  std::string* savedTo, std::string* error) {
    std::string path;
    int out = -1;
    do {
        path = mailbox + ".unacknowledged." + NextUniqueName();
        out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (out < 0 && errno == EEXIST);
    if (out < 0) {
        *error = "cannot make " + path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<char> chunk(64 * 1024);
    bool ok = true;
    for (off_t at = from; ok && at < size;) {
        const size_t n =
            static_cast<size_t>(std::min<off_t>(size - at, static_cast<off_t>(chunk.size())));
        ok = ReadAt(fd, at, chunk.data(), n) && WriteAll(out, chunk.data(), n);
        at += static_cast<off_t>(n);
    }
    // The parameter hides the function of the same name, hence the "::".
    ok = ok && (!fsync || ::fsync(out) == 0);
    const int saved = errno;
    // close stands first so that it runs even after a failed copy.
    ok = close(out) == 0 && ok;
    if (!ok) {
        *error = "cannot write " + path + ": " + std::strerror(saved);
        unlink(path.c_str());
        return false;
    }
    // From here the copy stays even on failure: if the cut worked and its flush did not, it holds
    // the bytes the mailbox no longer has. `savedTo` is then left unset.
    if (ftruncate(fd, from) != 0 || (fsync && ::fsync(fd) != 0)) {
        *error = "cannot cut the mailbox " + mailbox + " back: " + std::strerror(errno);
        return false;
    }
    *savedTo = path;
    return true;
}

}  // namespace ovt::host
