// The users file: one "name:secret" line per user.
//
// A secret is a crypt(3) hash, which serves LOGIN and PLAIN, or
// "{plain}password", which also serves CRAM-MD5 (that mechanism needs the
// password itself). Blank lines and lines starting with '#' are skipped.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovt::host {

struct UserEntry {
    std::string secret;  // the crypt hash, or the password of a {plain} line
    bool plain = false;
};

class UsersFile {
  public:
    // Reads `path`. Refuses (nullopt and a message in `error`) a file that
    // cannot be read, that others than its owner and group may read, that
    // anyone but its owner may write, or that holds a line it cannot use.
    static std::optional<UsersFile> Load(const std::string& path, std::string* error);

    const UserEntry* Find(std::string_view name) const;
    size_t size() const { return users_.size(); }
    size_t plainCount() const;
    std::vector<std::string> names() const;
    // A hash to spend the same time on an unknown name or a {plain} secret
    // as on a hashed one: the file's first hash, or one made at load time
    // with the system's default method when the file has none.
    const std::string& decoyHash() const { return decoyHash_; }

  private:
    std::map<std::string, UserEntry, std::less<>> users_;
    std::string decoyHash_;
};

}  // namespace ovt::host
