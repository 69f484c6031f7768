// Writing whole buffers to a file descriptor.
#pragma once

#include <cstddef>

namespace ovt::platform {

// Writes all `count` bytes, going on after partial writes and interruptions;
// false when a write fails or takes nothing.
bool WriteAll(int fd, const char* bytes, size_t count);

}  // namespace ovt::platform
