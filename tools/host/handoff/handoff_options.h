// The command line of the hand-off: --exec, --forward, --webhook and their
// settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ovt::host {

struct HandoffOptions {
    std::vector<std::string> execArgv;  // --exec, split into the program and its arguments
    int32_t execTimeoutSeconds = 60;
    int32_t execMax = 4;
    std::string forwardUrl;
    bool forwardTls = false;  // STARTTLS to the downstream, its certificate checked
    std::string forwardCaFile;
    int32_t forwardTimeoutSeconds = 60;
    std::string webhookUrl;
    std::string webhookSecretFile;
    int32_t webhookTimeoutSeconds = 30;

    bool any() const { return !execArgv.empty() || !forwardUrl.empty() || !webhookUrl.empty(); }
    // The longest a message may wait for its verdict.
    int32_t longestWaitSeconds() const;
};

// A command line as --exec takes it: words separated by blanks; '...'
// keeps everything up to the next ', "..." everything but \" and \\ up to
// the next ", and a backslash outside quotes keeps the next character. No
// variable, glob or other expansion: the words are the program's arguments.
// False with a message for an unclosed quote or an empty command.
bool SplitCommandLine(std::string_view text, std::vector<std::string>* words, std::string* error);

// The rules between the hand-off options and the others, once all are read:
// at most one of --exec, --forward and --webhook; the settings of one only
// with it; not with --mbox (its spool file holds the mailbox's quoting).
bool CheckHandoffOptions(const HandoffOptions& o, bool storageIsMbox, std::string* error);

}  // namespace ovt::host
