/*
 * Turns the command line into a BenchOptions in one pass and then checks the rules that span
 * several options. Numbers go through ParseInt and texts through TakeText, and both refuse a
 * missing value. The first problem ends parsing with a message in error, when options may already
 * be partly filled. If an option is repeated, the last one wins.
 */
#include "bench_options.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace ovt::bench {

namespace {

// Accepts a decimal number only if the whole text is used up and the value lies in low..high:
// "80x" stops at 'x' and fails, and 70000 fails as a port. The range is tested in long long before
// narrowing, and out keeps its old value on failure.
bool ParseInt(const char* text, int32_t low, int32_t high, int32_t* out) {
    if (text == nullptr || *text == 0) return false;
    char* end = nullptr;
    // strtoll reports overflow through errno but does not clear it on success, so an older error
    // must be removed first.
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != 0 || value < low || value > high) return false;
    *out = static_cast<int32_t>(value);
    return true;
}

bool TakeText(const char* value, const char* what, std::string* out, std::string* error) {
    if (value == nullptr) {
        *error = what;
        return false;
    }
    *out = value;
    return true;
}

}  // namespace

const char* BenchUsage() {
    return "usage: ovt-bench-host --port N [--bind ADDRESS] [--timeout SECONDS] [--tmp DIR]\n"
           "                      [--threads N] [--reuse-port] [--tls-cert FILE --tls-key FILE]\n"
           "       ovt-bench-host --features\n"
           "  Receives mail on ADDRESS:N (default 127.0.0.1), writes every message into a\n"
           "  file of its own in a fresh directory under DIR (default $TMPDIR or /tmp) and\n"
           "  deletes it once it is received. --threads runs N servers, each on a thread\n"
           "  with its own message loop, on the same port (needs --reuse-port). Prints one\n"
           "  line 'ready pid=P port=N threads=T dir=D' when it listens; SIGTERM or SIGINT\n"
           "  stops it and it prints the count. --features prints what this build of the\n"
           "  component offers ('reuse-port', 'starttls').\n";
}

bool ParseBenchOptions(int argc, char** argv, BenchOptions* options, std::string* error) {
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Null when the option is the last argument; both helpers refuse that, so the option's own
        // message is reported.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--features") {
            options->features = true;
            continue;
        }
        if (arg == "--reuse-port") {
            options->reusePort = true;
            continue;
        }
        ++i;  // every other option takes one value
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
        } else if (arg == "--threads") {
            if (!ParseInt(value, 1, 256, &options->threads)) {
                *error = "--threads needs a number from 1 to 256";
                return false;
            }
        } else if (arg == "--bind") {
            if (!TakeText(value, "--bind needs an address", &options->bindAddress, error))
                return false;
        } else if (arg == "--tmp") {
            if (!TakeText(value, "--tmp needs a directory", &options->parent, error)) return false;
        } else if (arg == "--tls-cert") {
            if (!TakeText(value, "--tls-cert needs a file", &options->tlsCertificate, error))
                return false;
        } else if (arg == "--tls-key") {
            if (!TakeText(value, "--tls-key needs a file", &options->tlsKey, error)) return false;
        } else {
            *error = "unknown argument: " + std::string(arg);
            return false;
        }
    }
    // Asking for the features needs no port, so the checks below are skipped; a bad argument has
    // already failed in the loop.
    if (options->features) return true;
    if (options->port == 0) {
        *error = "--port is required";
        return false;
    }
    if (options->threads > 1 && !options->reusePort) {
        *error = "--threads above 1 needs --reuse-port (the servers share one port)";
        return false;
    }
    // True when exactly one of the two is given; neither means no TLS, both mean STARTTLS.
    if (options->tlsCertificate.empty() != options->tlsKey.empty()) {
        *error = "--tls-cert and --tls-key go together";
        return false;
    }
    return true;
}

}  // namespace ovt::bench
