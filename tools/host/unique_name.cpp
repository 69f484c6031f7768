// Unique message names from the time, the process and a counter.
#include "unique_name.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace ovt::host {

std::string NextUniqueName() {
    static uint64_t counter = 0;
    timeval now{};
    gettimeofday(&now, nullptr);
    char text[96];
    std::snprintf(text, sizeof text, "%lld.M%06ldP%dQ%llu", static_cast<long long>(now.tv_sec),
                  static_cast<long>(now.tv_usec), static_cast<int>(getpid()),
                  static_cast<unsigned long long>(++counter));
    return text;
}

std::string HostnameForFileNames() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    std::string out;
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p == '/') {
            out += "\\057";
        } else if (*p == ':') {
            out += "\\072";
        } else {
            out += *p;
        }
    }
    return out;
}

}  // namespace ovt::host
