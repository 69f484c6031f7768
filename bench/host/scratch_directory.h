// A private directory for the messages of one run, removed with its content
// when the object goes.
#pragma once

#include <cstdint>
#include <string>

namespace ovt::bench {

class ScratchDirectory {
  public:
    // Makes "<parent>/ovt-bench-XXXXXX" with mode 0700; check ok().
    explicit ScratchDirectory(const std::string& parent);
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    // A name in the directory that no earlier call gave.
    std::string NextFileName();

  private:
    std::string path_;
    uint64_t next_ = 0;
};

}  // namespace ovt::bench
