// Command-line options of the benchmark host.
#pragma once

#include <cstdint>
#include <string>

namespace ovt::bench {

struct BenchOptions {
    std::string bindAddress = "127.0.0.1";
    int32_t port = 0;              // required; 0 means it was not given
    int32_t timeoutSeconds = 300;  // the component's idle timeout
    std::string parent;            // where the scratch directory goes; empty: $TMPDIR or /tmp
};

// Parses `argc` arguments (without the program name). On failure returns
// false and describes the problem in `error`.
bool ParseBenchOptions(int argc, char** argv, BenchOptions* options, std::string* error);

const char* BenchUsage();

}  // namespace ovt::bench
