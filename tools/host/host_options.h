// The command line of ovt-smtpd.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ovt::host {

enum class StorageMode { Dir, Maildir, Mbox };

struct HostOptions {
    std::string bindAddress = "127.0.0.1";
    int32_t port = 2525;
    bool hasGreeting = false;
    std::string greeting;
    int32_t timeoutSeconds = 0;  // 0: the component's default
    StorageMode storage = StorageMode::Dir;
    std::string storagePath = "./mail";
    std::vector<std::string> acceptDomains;  // lower case, without a leading '@'
    int32_t maxConnections = 0;              // 0: no limit
    int32_t mechanisms = 0;                  // OR of AuthLogin, AuthPlain, AuthCramMD5
    bool requireAuth = false;
    std::string usersFile;
    bool vrfy = false;
    std::vector<std::string> vrfyUsers;
    bool quiet = false;
};

enum class ParseOutcome { Run, Help, Error };

struct ParseResult {
    ParseOutcome outcome = ParseOutcome::Error;
    HostOptions options;
    std::string error;  // set for ParseOutcome::Error
};

// Parses the arguments after the program name. Options take their value as
// the next argument or after '=' ("--port=25" style).
ParseResult ParseOptions(int argc, const char* const* argv);

// One line per option.
std::string HelpText(std::string_view program);

}  // namespace ovt::host
