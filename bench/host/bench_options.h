// Command-line options of the benchmark host.
#pragma once

#include <cstdint>
#include <string>

namespace ovt::bench {

struct BenchOptions {
    std::string bindAddress = "127.0.0.1";
    int32_t port = 0;              // required; 0 means it was not given
    int32_t timeoutSeconds = 300;  // the component's idle timeout
    std::string parent;            // where the scratch directories go; empty: $TMPDIR or /tmp
    int32_t threads = 1;           // servers, each on a thread and message loop of its own
    bool reusePort = false;        // listen with SO_REUSEPORT (needed for threads > 1)
    std::string tlsCertificate;    // PEM files; both given: STARTTLS is offered
    std::string tlsKey;
    bool features = false;  // print what this build of the component offers and exit
};

// Parses `argc` arguments (without the program name). On failure returns
// false and describes the problem in `error`.
bool ParseBenchOptions(int argc, char** argv, BenchOptions* options, std::string* error);

const char* BenchUsage();

}  // namespace ovt::bench
