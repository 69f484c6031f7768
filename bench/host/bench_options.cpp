#include "bench_options.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace ovt::bench {

namespace {

bool ParseInt(const char* text, int32_t low, int32_t high, int32_t* out) {
    if (text == nullptr || *text == 0) return false;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != 0 || value < low || value > high) return false;
    *out = static_cast<int32_t>(value);
    return true;
}

}  // namespace

const char* BenchUsage() {
    return "usage: ovt-bench-host --port N [--bind ADDRESS] [--timeout SECONDS] [--tmp DIR]\n"
           "  Receives mail on ADDRESS:N (default 127.0.0.1), writes every message into a\n"
           "  file of its own in a fresh directory under DIR (default $TMPDIR or /tmp) and\n"
           "  deletes it once it is received. Prints one line 'ready pid=P port=N dir=D'\n"
           "  when it listens; SIGTERM or SIGINT stops it and it prints the count.\n";
}

bool ParseBenchOptions(int argc, char** argv, BenchOptions* options, std::string* error) {
    for (int i = 0; i < argc; i += 2) {  // every option takes one value
        const std::string_view arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--port") {
            if (!ParseInt(value, 1, 65535, &options->port)) {
                *error = "--port needs a number from 1 to 65535";
                return false;
            }
        } else if (arg == "--timeout") {
            if (!ParseInt(value, 1, 86400, &options->timeoutSeconds)) {
                *error = "--timeout needs a number of seconds from 1 to 86400";
                return false;
            }
        } else if (arg == "--bind") {
            if (value == nullptr) {
                *error = "--bind needs an address";
                return false;
            }
            options->bindAddress = value;
        } else if (arg == "--tmp") {
            if (value == nullptr) {
                *error = "--tmp needs a directory";
                return false;
            }
            options->parent = value;
        } else {
            *error = "unknown argument: " + std::string(arg);
            return false;
        }
    }
    if (options->port == 0) {
        *error = "--port is required";
        return false;
    }
    return true;
}

}  // namespace ovt::bench
