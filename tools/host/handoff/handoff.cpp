#include "handoff/handoff.h"

#include <fcntl.h>

#include <unistd.h>
#include <cstdio>

namespace ovt::host {

int HandoffMessage::OpenFile() const {
    if (fd) return fcntl(*fd, F_DUPFD_CLOEXEC, 0);
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

void HandoffMessage::ShareDescriptor(int descriptor) {
    // The writer's descriptor may be write-only: the file is opened again
    // for reading, also one that has no name, through its /proc entry.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", descriptor);
    const int copy = open(self, O_RDONLY | O_CLOEXEC);
    fd.reset();
    if (copy < 0) return;
    fd = std::shared_ptr<const int>(new int(copy), [](const int* held) {
        close(*held);
        delete held;
    });
}

int HandoffVerdict::code() const {
    if (reply.size() < 3) return 451;
    int value = 0;
    for (int i = 0; i < 3; ++i) {
        const char c = reply[static_cast<size_t>(i)];
        if (c < '0' || c > '9') return 451;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::string WithoutControls(std::string_view text, size_t maxBytes) {
    std::string out;
    for (char c : text) {
        if (out.size() >= maxBytes) break;
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) out += c;
    }
    return out;
}

}  // namespace ovt::host
