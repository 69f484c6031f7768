// The message files of --dir and --maildir as the index sees them: where
// they are, their names relative to the storage's root, and the stable id
// and time each name gives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ovt::host::capture {

class MessageFiles {
  public:
    // `root`: the --dir or --maildir directory.
    MessageFiles(std::string root, bool maildir) : root_(std::move(root)), maildir_(maildir) {}

    const std::string& root() const { return root_; }
    // Every message file, relative to the root.
    std::vector<std::string> List() const;
    // The relative name of a path inside the root (the path itself when outside).
    std::string Relative(const std::string& path) const;
    // The full path of a relative name; in a Maildir, a message a reader
    // moved from new/ to cur/ is found there. Empty when it is gone.
    std::string Resolve(const std::string& relative) const;

    // Where the index lives.
    std::string IndexPath() const { return root_ + "/.ovt-capture.sqlite"; }

    // The message's id: 22 letters and digits from a hash of its unique
    // name, so an index made again from the files gives the same ids.
    static std::string IdFor(std::string_view relative);
    // The time the unique name was made, in microseconds, or `fallback`.
    static int64_t ReceivedFor(std::string_view relative, int64_t fallback);
    // Whether a text the client gave can be an id at all.
    static bool PlausibleId(std::string_view id);

  private:
    std::string root_;
    bool maildir_;
};

}  // namespace ovt::host::capture
