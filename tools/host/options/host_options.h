// The command line of ovt-smtpd.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_options.h"
#include "handoff/handoff_options.h"

namespace ovt::host {

enum class StorageMode { Dir, Maildir, Mbox };

// One --listen: a host (an IPv4 address, an IPv6 literal given in brackets,
// or a name to look up) and a port.
struct ListenAddress {
    std::string host;
    int32_t port = 0;
};

struct HostOptions {
    std::vector<ListenAddress> listens;  // empty: 127.0.0.1:2525
    bool hasGreeting = false;
    std::string greeting;  // not given: "HOSTNAME ESMTP"
    bool hasGoodbye = false;
    std::string goodbye;         // not given: "HOSTNAME"
    std::string hostname;        // empty: the component's (the system's name)
    int32_t timeoutSeconds = 0;  // 0: the component's default
    StorageMode storage = StorageMode::Dir;
    std::string storagePath = "./mail";
    bool fsync = true;
    bool envelopeLines = true;
    bool received = true;  // a Received line at the top of each message
    int32_t mailboxWaitMs = 5000;
    std::vector<std::string> acceptDomains;  // lower case, without a leading '@'
    int32_t maxConnections = 0;              // 0: no limit
    int32_t mechanisms = -1;  // OR of AuthLogin, AuthPlain, AuthCramMD5; -1: not given
    bool requireAuth = false;
    std::string usersFile;
    int32_t maxAuthFailures = 3;
    int32_t authFailureDelayMs = 1000;
    int32_t authThreads = 4;  // threads that check passwords, off the loops
    // Failed AUTHs from one client address (an IPv6 one by its /64) within
    // the window, across connections and threads, after which AUTH from it
    // is refused without a check until the window has passed since its last
    // failure; 0: no limit.
    int32_t maxAuthFailuresPerAddress = 10;
    int32_t authFailureWindowSeconds = 600;
    // The component's limits; 0: none.
    int32_t maxMessageSize = 0;    // bytes
    int32_t maxRecipients = 1000;  // per message (Postfix's default)
    int32_t maxPerAddress = 0;     // connections from one client address
    int32_t maxErrors = 0;         // error replies in one session
    bool smtpUtf8 = false;
    // ESMTP extensions offered, and how MAIL and RCPT arguments are read.
    bool enhancedStatusCodes = false;
    bool chunking = false;  // CHUNKING with BINARYMIME
    bool dsn = false;
    bool lmtp = false;             // the listeners speak LMTP
    bool strictParameters = true;  // --lenient-parameters turns it off
    bool vrfy = false;
    std::vector<std::string> vrfyUsers;
    bool quiet = false;
    bool jsonLog = false;
    // TLS: offered with STARTTLS once both files are given, or from the first
    // byte with --tls implicit.
    std::string tlsCertificateFile;
    std::string tlsKeyFile;
    bool tlsImplicit = false;
    bool tlsModeGiven = false;
    bool requireTls = false;
    bool allowInsecureAuth = false;
    // The TLS listener's protocol choices; empty: the component's defaults.
    std::string tlsGroups;
    std::string tlsCiphers;
    std::string tlsCipherSuites;
    std::string tlsMinVersion;
    int32_t drainTimeoutSeconds = 30;  // SIGTERM: how long transactions may go on
    int32_t threads = 1;               // servers per listener, each on a thread of its own
    bool proxyProtocol = false;        // every client comes through a balancer's PROXY header
    std::string proxyTrusted;          // who may send it; empty: loopback
    capture::CaptureOptions capture;   // --http, the index and the developer conveniences
    HandoffOptions handoff;            // --exec, --forward, --webhook
    bool storageGiven = false;         // --dir, --maildir or --mbox was given
};

constexpr const char* kDefaultListenHost = "127.0.0.1";
constexpr int32_t kDefaultPort = 2525;

enum class ParseOutcome { Run, Help, Version, Error };

struct ParseResult {
    ParseOutcome outcome = ParseOutcome::Error;
    HostOptions options;
    std::string error;  // set for ParseOutcome::Error
};

// Parses the arguments after the program name. Options take their value as
// the next argument or after '=' ("--timeout=60" style).
ParseResult ParseOptions(int argc, const char* const* argv);

// One line per option, with its default.
std::string HelpText(std::string_view program);

}  // namespace ovt::host
