// Reading and checking the users file.
#include "auth/users_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "auth/credentials.h"
#include "storage/file_ops.h"

namespace ovt::host {
namespace {

// Turns the text of the users file into a map of names to secrets, or into one error message that
// names the path and, for a bad line, its number. Load opens the file, reads it whole, checks its
// type and mode and then goes through it line by line. The first line it cannot use drops the
// whole result, so no half-read set of users gets out. Find, plainCount and names only read the
// finished map.
constexpr std::string_view kPlainPrefix = "{plain}";

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool ReadAll(int fd, std::string* out) {
    return ReadEachChunk(fd, [out](const char* data, size_t size) {
        out->append(data, size);
        return true;
    });
}

}  // namespace

std::optional<UsersFile> UsersFile::Load(const std::string& path, std::string* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot read the users file " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    std::string content;
    // Type and mode are taken from the open descriptor, so they belong to the very file that is
    // read, even if the path is given to another one meanwhile.
    const bool statOk = fstat(fd, &st) == 0;
    const bool readOk = statOk && S_ISREG(st.st_mode) && ReadAll(fd, &content);
    close(fd);
    if (!statOk || !S_ISREG(st.st_mode)) {
        *error = "the users file " + path + " is not a regular file";
        return std::nullopt;
    }
    // Its group may read it (root:group 0640, as /etc/ssl/private keeps
    // keys); no one else may read it, and no one but its owner write it.
    if ((st.st_mode & 027) != 0) {
        // Room enough: 07777 leaves twelve bits, so four octal digits and the closing zero.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *error = "the users file " + path + " has mode " + mode + ": " +
                 ((st.st_mode & 007) != 0 ? "others may use it" : "its group may write it") +
                 " (chmod 600 or 640 it)";
        return std::nullopt;
    }
    if (!readOk) {
        *error = "cannot read the users file " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }

    UsersFile file;
    size_t lineNumber = 0;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        // A last line without a newline ends where the content ends; start then becomes size + 1
        // and the loop stops.
        if (end == std::string::npos) end = content.size();
        std::string_view line(content.data() + start, end - start);
        start = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string_view trimmed = TrimBlanks(line);
        if (trimmed.empty() || trimmed.front() == '#') continue;

        const std::string where = path + " line " + std::to_string(lineNumber);
        // Searched in line and not in trimmed, as blanks around the secret count. The line
        // bob:{plain}a:b splits at its first colon into bob and {plain}a:b, which gives the
        // password a:b.
        const size_t colon = line.find(':');
        const std::string_view name = colon == std::string_view::npos
                                          ? std::string_view()
                                          : TrimBlanks(line.substr(0, colon));
        if (colon == std::string_view::npos || name.empty()) {
            *error = where + ": expected name:secret";
            return std::nullopt;
        }
        // The secret is taken as written: a password may hold blanks and colons.
        const std::string_view secret = line.substr(colon + 1);
        UserEntry entry;
        if (secret.substr(0, kPlainPrefix.size()) == kPlainPrefix) {
            entry.plain = true;
            entry.secret = secret.substr(kPlainPrefix.size());
            if (entry.secret.empty()) {
                *error = where + ": empty {plain} password";
                return std::nullopt;
            }
        } else {
            entry.secret = secret;
            if (!UsableCryptHash(entry.secret)) {
                *error = where +
                         ": the secret is not a crypt(3) hash this system knows "
                         "(write a password in clear as {plain}password)";
                return std::nullopt;
            }
            // With a hash from the file as decoy, an unknown name costs the same crypt(3) work as
            // that user does.
            if (file.decoyHash_.empty()) file.decoyHash_ = entry.secret;
        }
        // emplace keeps the first entry and reports false for a second one of the same name.
        if (!file.users_.emplace(std::string(name), std::move(entry)).second) {
            *error = where + ": the user " + std::string(name) + " is listed twice";
            return std::nullopt;
        }
    }
    if (file.decoyHash_.empty()) file.decoyHash_ = MakeDecoyHash();
    return file;
}

const UserEntry* UsersFile::Find(std::string_view name) const {
    // The map's transparent comparison takes the string_view without building a string. The
    // pointer stays good only as long as this UsersFile lives.
    const auto it = users_.find(name);
    return it == users_.end() ? nullptr : &it->second;
}

size_t UsersFile::plainCount() const {
    size_t n = 0;
    for (const auto& [name, entry] : users_) n += entry.plain ? 1 : 0;
    return n;
}

std::vector<std::string> UsersFile::names() const {
    std::vector<std::string> out;
    out.reserve(users_.size());
    for (const auto& [name, entry] : users_) out.push_back(name);
    return out;
}

}  // namespace ovt::host
