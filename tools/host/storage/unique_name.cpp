// Unique message names from the time, the process and a counter. The counter
// is one for the whole process (its threads take blocks of it), so the
// program's server threads never make the same name.
#include "storage/unique_name.h"

#include <sys/time.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace ovt::host {

namespace {

// The process's counter, handed to the threads in blocks: each thread counts
// on its own within its block, so the threads do not share a counter's cache
// line per message, and no two names of the process have the same number.
constexpr uint64_t kCounterBlock = 4096;

uint64_t NextCounter() {
    static std::atomic<uint64_t> blocks{0};
    thread_local uint64_t next = 0;
    thread_local uint64_t end = 0;
    if (next == end) {
        next = blocks.fetch_add(1) * kCounterBlock + 1;
        end = next + kCounterBlock;
    }
    return next++;
}

}  // namespace

void NextUniqueName(std::string& out) {
    // The program never forks: its pid is asked once.
    static const int pid = static_cast<int>(getpid());
    timeval now{};
    gettimeofday(&now, nullptr);
    char text[96];
    const int length = std::snprintf(
        text, sizeof text, "%lld.M%06ldP%dQ%llu", static_cast<long long>(now.tv_sec),
        static_cast<long>(now.tv_usec), pid, static_cast<unsigned long long>(NextCounter()));
    out.assign(text, static_cast<size_t>(length));
}

std::string NextUniqueName() {
    std::string name;
    NextUniqueName(name);
    return name;
}

bool MadeByEndedProcess(std::string_view name) {
    // The pid sits between ".M<microseconds>P" and "Q".
    const size_t m = name.find(".M");
    if (m == std::string_view::npos) return false;
    const size_t p = name.find('P', m);
    const size_t q = p == std::string_view::npos ? p : name.find('Q', p);
    if (q == std::string_view::npos || q == p + 1 || q - p > 11) return false;
    long long pid = 0;
    for (size_t i = p + 1; i < q; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        pid = pid * 10 + (name[i] - '0');
    }
    if (pid <= 0 || pid > INT32_MAX || pid == getpid()) return false;
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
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
