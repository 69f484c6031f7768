/*
 * Turns an --exec text into an argument vector, checks the hand-off settings against each other
 * and works out how long a message may wait. The three functions share no state: the two that can
 * fail return false and leave one message in `error`. CheckHandoffOptions stops at the first
 * broken rule, so the order of its tests decides which message the user sees.
 */
#include "handoff/handoff_options.h"

#include <algorithm>

#include "handoff/downstream_client.h"

namespace ovt::host {

// Gives 0 when nothing is configured. With the default 60 seconds, a downstream server alone gives
// 10 + 2 * 60 = 130.
int32_t HandoffOptions::longestWaitSeconds() const {
    int32_t longest = 0;
    if (!execArgv.empty()) longest = std::max(longest, execTimeoutSeconds);
    if (!webhookUrl.empty()) longest = std::max(longest, webhookTimeoutSeconds);
    // A downstream step: the connection and its greeting, then each reply.
    if (!forwardUrl.empty()) longest = std::max(longest, 10 + 2 * forwardTimeoutSeconds);
    return longest;
}

// One pass over the bytes. Quotes do not end a word, they only change how its bytes are read: a'b
// c'"d" becomes the single word "ab cd". On failure `words` may already hold the words read so
// far.
bool SplitCommandLine(std::string_view text, std::vector<std::string>* words, std::string* error) {
    words->clear();
    std::string word;
    bool inWord = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            // A run of blanks adds nothing, since `inWord` is false from the second one on.
            if (inWord) words->push_back(std::move(word));
            word.clear();
            inWord = false;
            continue;
        }
        // Set before the quotes are looked at, so that '' or "" gives an empty argument instead of
        // none.
        inWord = true;
        if (c == '\'') {
            const size_t end = text.find('\'', i + 1);
            if (end == std::string_view::npos) {
                *error = "--exec: a ' is not closed";
                return false;
            }
            word.append(text.substr(i + 1, end - i - 1));
            i = end;
        } else if (c == '"') {
            size_t j = i + 1;
            for (; j < text.size() && text[j] != '"'; ++j) {
                // Any other backslash in double quotes stays as it is: "a\n" keeps both the
                // backslash and the n.
                if (text[j] == '\\' && j + 1 < text.size() &&
                    (text[j + 1] == '"' || text[j + 1] == '\\')) {
                    ++j;
                }
                word += text[j];
            }
            if (j >= text.size()) {
                *error = "--exec: a \" is not closed";
                return false;
            }
            i = j;
        } else if (c == '\\' && i + 1 < text.size()) {
            // A backslash that ends the text has nothing to keep and is taken literally by the
            // last branch.
            word += text[++i];
        } else {
            word += c;
        }
    }
    if (inWord) words->push_back(std::move(word));
    if (words->empty()) {
        *error = "--exec: the command is empty";
        return false;
    }
    return true;
}

bool CheckHandoffOptions(const HandoffOptions& o, bool storageIsMbox, std::string* error) {
    const int targets = (o.execArgv.empty() ? 0 : 1) + (o.forwardUrl.empty() ? 0 : 1) +
                        (o.webhookUrl.empty() ? 0 : 1);
    if (targets > 1) {
        *error = "--exec, --forward and --webhook hand each message to one place: choose one";
        return false;
    }
    if (targets == 1 && storageIsMbox) {
        *error =
            "--mbox cannot be combined with --exec, --forward or --webhook "
            "(use --dir or --maildir to keep a copy)";
        return false;
    }
    if (!o.forwardUrl.empty()) {
        // Parsed only to check the URL and to see whether it names a Unix socket; the result is
        // dropped.
        DownstreamAddress address;
        if (!ParseDownstreamUrl(o.forwardUrl, &address, error)) {
            *error = "--forward: " + *error;
            return false;
        }
        if (o.forwardTls && !address.unixPath.empty()) {
            *error = "--forward-tls: a Unix socket has no TLS";
            return false;
        }
    } else if (o.forwardTls || !o.forwardCaFile.empty()) {
        *error = std::string(o.forwardTls ? "--forward-tls" : "--forward-ca") + " needs --forward";
        return false;
    }
    if (!o.forwardCaFile.empty() && !o.forwardTls) {
        *error = "--forward-ca needs --forward-tls";
        return false;
    }
    if (!o.webhookUrl.empty()) {
        if (!o.webhookUrl.starts_with("http://") && !o.webhookUrl.starts_with("https://")) {
            *error = "--webhook: the address must start with http:// or https://";
            return false;
        }
    } else if (!o.webhookSecretFile.empty()) {
        *error = "--webhook-secret needs --webhook";
        return false;
    }
    return true;
}

}  // namespace ovt::host
