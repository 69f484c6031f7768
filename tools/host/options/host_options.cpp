// Parsing the command line of ovt-smtpd, and its help text, from one table.
#include "options/host_options.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include "ovtSmtpSrv.h"

namespace ovt::host {
namespace {

using Setter = bool (*)(HostOptions&, std::string_view value, std::string& error);

// One row serves both the parser and the help text. A row whose set is null is acted on by
// ParseOptions itself: --help and --version, and the temporary rows made for capture options.
struct OptionRow {
    const char* name;      // without the leading "--"
    const char* argument;  // nullptr for a flag
    const char* help;
    Setter set;
};

// Accepts a decimal number that fills the whole text and lies within low and high, both included.
// On failure *out is left alone, so a setter that passes an option field directly keeps the
// field's earlier value.
bool ParseInt(std::string_view text, int32_t low, int32_t high, int32_t* out) {
    int32_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character that is no digit, so ptr != end catches "12x"; a
    // number too large for 32 bits arrives as an error in ec. Leading blanks and a '+' are refused
    // as well.
    if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high) {
        return false;
    }
    *out = value;
    return true;
}

// Changes only A to Z and leaves other bytes as they are, whatever the locale, so UTF-8 text
// passes through unharmed.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Empty text is not a number here, so an empty --listen value falls through to the host form and
// is refused there for its empty host.
bool AllDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Starts from the default host and port and replaces what the value gives: "25" changes only the
// port, "mail" only the host, "mail:25" and "[::1]:25" both. The address is added to the options
// only after every check has passed.
bool SetListen(HostOptions& o, std::string_view value, std::string& error) {
    ListenAddress address{kDefaultListenHost, kDefaultPort};
    std::string_view portText;
    bool bracketed = false;
    if (AllDigits(value)) {
        portText = value;
    } else if (!value.empty() && value.front() == '[') {
        // An IPv6 literal: [ADDRESS]:PORT or [ADDRESS].
        const size_t close = value.find(']');
        const std::string_view rest =
            close == std::string_view::npos ? std::string_view() : value.substr(close + 1);
        // After the ']' there may be nothing or a ':' with the port. Anything else, as in
        // "[::1]25", is refused rather than dropped.
        if (close == std::string_view::npos || (!rest.empty() && rest.front() != ':')) {
            error = "--listen wants [IPV6]:PORT, got \"" + std::string(value) + "\"";
            return false;
        }
        address.host = value.substr(1, close - 1);
        if (!rest.empty()) portText = rest.substr(1);
        bracketed = true;
        if (address.host.find(':') == std::string::npos) {
            error = "--listen: \"" + address.host + "\" in brackets is not an IPv6 address";
            return false;
        }
    } else if (const size_t colon = value.rfind(':'); colon != std::string_view::npos) {
        // The split is at the last colon, so an IPv6 address written without brackets still has a
        // colon in its host part: "fe80::1" gives the host "fe80:" and is caught by the check
        // below.
        address.host = value.substr(0, colon);
        portText = value.substr(colon + 1);
    } else {
        address.host = value;
    }
    // Without brackets it is unclear whether the last group of an IPv6 address is a port, so a
    // colon left in the host is an error. The bracketed form has settled this already and skips
    // the check.
    if (!bracketed && address.host.find(':') != std::string::npos) {
        error = "--listen: write the IPv6 address \"" + address.host + "\" in brackets, as [" +
                address.host + "]:PORT";
        return false;
    }
    // Catches an empty host, as in ":25" or "[]:25" had it come this far, and leftover brackets or
    // a slash, as in "host/24".
    if (address.host.empty() || address.host.find_first_of(" \t/[]") != std::string::npos) {
        error = "--listen wants PORT, HOST:PORT or HOST, got \"" + std::string(value) + "\"";
        return false;
    }
    // A missing port keeps the default, but a colon with nothing after it is a mistake: "mail:"
    // has an empty portText and ends in ':', so ParseInt is called and refuses it. Port 0 is
    // refused too.
    if (!portText.empty() || (value.size() > 0 && value.back() == ':')) {
        if (!ParseInt(portText, 1, 65535, &address.port)) {
            error = "--listen: the port must be a number from 1 to 65535";
            return false;
        }
    }
    // Each --listen adds an address, where most other options given twice simply keep the last
    // value.
    o.listens.push_back(address);
    return true;
}

// hasGreeting tells an empty text given on purpose from an option that was not given; the string
// alone could not show the difference. SetGoodbye does the same.
bool SetGreeting(HostOptions& o, std::string_view value, std::string&) {
    o.hasGreeting = true;
    o.greeting = value;
    return true;
}

bool SetGoodbye(HostOptions& o, std::string_view value, std::string&) {
    o.hasGoodbye = true;
    o.goodbye = value;
    return true;
}

// Blanks and line breaks are refused because the name appears inside reply lines, where a space
// would end the name early and a CR or LF would break the line in two.
bool SetHostname(HostOptions& o, std::string_view value, std::string& error) {
    if (value.empty() || value.find_first_of(" \t\r\n") != std::string_view::npos) {
        error = "--hostname: \"" + std::string(value) + "\" is not a host name";
        return false;
    }
    o.hostname = value;
    return true;
}

// The upper limit is 2147483647 / 1000 = 2147483 seconds; times 1000 that is 2147483000, which
// still fits, while one second more would overflow.
bool SetTimeout(HostOptions& o, std::string_view value, std::string& error) {
    // The component computes the idle period as seconds * 1000 in 32 bits.
    if (!ParseInt(value, 1, INT32_MAX / 1000, &o.timeoutSeconds)) {
        error =
            "--timeout: the seconds must be a number from 1 to " + std::to_string(INT32_MAX / 1000);
        return false;
    }
    return true;
}

// Common part of --dir, --maildir and --mbox. A later call replaces the mode and path of an
// earlier one; ParseOptions counts the calls and CheckCombination turns a second one into an
// error, so the replaced value is never run with.
bool SetStorage(HostOptions& o, StorageMode mode, std::string_view value, std::string& error) {
    if (value.empty()) {
        error = "the storage path must not be empty";
        return false;
    }
    o.storage = mode;
    o.storagePath = value;
    return true;
}

bool SetDir(HostOptions& o, std::string_view v, std::string& e) {
    return SetStorage(o, StorageMode::Dir, v, e);
}
bool SetMaildir(HostOptions& o, std::string_view v, std::string& e) {
    return SetStorage(o, StorageMode::Maildir, v, e);
}
bool SetMbox(HostOptions& o, std::string_view v, std::string& e) {
    return SetStorage(o, StorageMode::Mbox, v, e);
}

// Takes "example.org" and "@example.org" alike. The name is stored in lower case because
// InAcceptedDomain lowers only the address it compares, so a capital letter kept here would never
// match. A lone "@" is empty once the sign is dropped and is refused.
bool AddAcceptDomain(HostOptions& o, std::string_view value, std::string& error) {
    if (!value.empty() && value.front() == '@') value.remove_prefix(1);
    if (value.empty() || value.find_first_of(" \t<>@") != std::string_view::npos) {
        error = "--accept-domain: \"" + std::string(value) + "\" is not a domain";
        return false;
    }
    o.acceptDomains.push_back(Lower(value));
    return true;
}

// INT16_MAX is 32767. Zero is not accepted here as "no limit", unlike in the options that go
// through SetLimit; leaving the option out is the way to have none.
bool SetMaxConnections(HostOptions& o, std::string_view value, std::string& error) {
    // The component counts its users in a 16-bit number.
    if (!ParseInt(value, 1, INT16_MAX, &o.maxConnections)) {
        error = "--max-connections: N must be a number from 1 to " + std::to_string(INT16_MAX);
        return false;
    }
    return true;
}

// Reads the list without regard to case into one bit per mechanism: "Login,CRAM-MD5" gives
// AuthLogin | AuthCramMD5. A name given twice sets the same bit again and does no harm. The bits
// are gathered in a local, so a bad item leaves o.mechanisms unchanged.
bool SetAuth(HostOptions& o, std::string_view value, std::string& error) {
    const std::string list = Lower(value);
    // "none" counts only as the whole value; in a list such as "none,login" it is an unknown item
    // and an error.
    if (list == "none") {
        o.mechanisms = 0;
        return true;
    }
    int32_t bits = 0;
    size_t start = 0;
    while (true) {
        const size_t comma = list.find(',', start);
        const std::string item =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item == "login") {
            bits |= AuthLogin;
        } else if (item == "plain") {
            bits |= AuthPlain;
        } else if (item == "cram-md5") {
            bits |= AuthCramMD5;
        } else {
            error = "--auth: \"" + item +
                    "\" is not a mechanism (use none, or a comma list of login, plain, cram-md5)";
            return false;
        }
        if (comma == std::string::npos) break;
        // After a trailing comma start equals the list's size, which substr still allows: "login,"
        // yields an empty last item, and that is refused as an unknown mechanism. An empty value
        // ends the same way.
        start = comma + 1;
    }
    o.mechanisms = bits;
    return true;
}

bool SetMaxAuthFailures(HostOptions& o, std::string_view value, std::string& error) {
    if (!ParseInt(value, 0, 1000000, &o.maxAuthFailures)) {
        error = "--max-auth-failures: N must be a number from 0 (no limit) to 1000000";
        return false;
    }
    return true;
}

bool SetAuthFailureDelay(HostOptions& o, std::string_view value, std::string& error) {
    if (!ParseInt(value, 0, 600000, &o.authFailureDelayMs)) {
        error = "--auth-failure-delay: MS must be a number from 0 to 600000";
        return false;
    }
    return true;
}

// Used in both the range check and the error text, so the two cannot drift apart.
constexpr int32_t kMaxAuthThreads = 64;

bool SetAuthThreads(HostOptions& o, std::string_view value, std::string& error) {
    if (!ParseInt(value, 1, kMaxAuthThreads, &o.authThreads)) {
        error = "--auth-threads: N must be a number from 1 to " + std::to_string(kMaxAuthThreads);
        return false;
    }
    return true;
}

// This limit spans all connections of one client address, while --max-auth-failures counts within
// a single connection; each has its own field, and 0 turns either one off.
bool SetMaxAuthFailuresPerAddress(HostOptions& o, std::string_view value, std::string& error) {
    if (!ParseInt(value, 0, 1000000, &o.maxAuthFailuresPerAddress)) {
        error = "--max-auth-failures-per-address: N must be a number from 0 (no limit) to 1000000";
        return false;
    }
    return true;
}

// Starts at 1, not 0: switching the limit off is done with --max-auth-failures-per-address 0, not
// with an empty window.
bool SetAuthFailureWindow(HostOptions& o, std::string_view value, std::string& error) {
    if (!ParseInt(value, 1, 86400, &o.authFailureWindowSeconds)) {
        error = "--auth-failure-window: SECONDS must be a number from 1 to 86400";
        return false;
    }
    return true;
}

// Common part of the options where 0 means no limit. The option name is passed with its leading
// dashes, since it goes into the error text as it is; SetTlsList takes its name without them.
bool SetLimit(std::string_view value, const char* option, int32_t* out, std::string& error) {
    if (!ParseInt(value, 0, INT32_MAX, out)) {
        error = std::string(option) + ": N must be a number from 0 (no limit) to " +
                std::to_string(INT32_MAX);
        return false;
    }
    return true;
}

bool SetMaxSize(HostOptions& o, std::string_view v, std::string& e) {
    return SetLimit(v, "--max-size", &o.maxMessageSize, e);
}
bool SetMaxRecipients(HostOptions& o, std::string_view v, std::string& e) {
    return SetLimit(v, "--max-recipients", &o.maxRecipients, e);
}
bool SetMaxPerAddress(HostOptions& o, std::string_view v, std::string& e) {
    return SetLimit(v, "--max-per-address", &o.maxPerAddress, e);
}
bool SetMaxErrors(HostOptions& o, std::string_view v, std::string& e) {
    return SetLimit(v, "--max-errors", &o.maxErrors, e);
}

bool SetSmtpUtf8(HostOptions& o, std::string_view, std::string&) {
    o.smtpUtf8 = true;
    return true;
}

// An option without a value that sets one flag.
template <bool HostOptions::*Flag, bool Value = true>
bool SetFlag(HostOptions& o, std::string_view, std::string&) {
    // The member pointer is a template argument, so each use is an ordinary function that fits
    // Setter and can stand in kOptions. Value is false for an option that switches something off:
    // --lenient-parameters clears strictParameters.
    o.*Flag = Value;
    return true;
}

bool SetMailboxWait(HostOptions& o, std::string_view value, std::string& error) {
    if (!ParseInt(value, 0, 600000, &o.mailboxWaitMs)) {
        error = "--mailbox-wait: MS must be a number from 0 to 600000";
        return false;
    }
    return true;
}

// The --no-... options clear a field that is named for the positive behaviour, so code reading the
// options tests o.fsync without a double negation.
bool SetNoFsync(HostOptions& o, std::string_view, std::string&) {
    o.fsync = false;
    return true;
}

bool SetNoEnvelopeLines(HostOptions& o, std::string_view, std::string&) {
    o.envelopeLines = false;
    return true;
}

bool SetNoReceived(HostOptions& o, std::string_view, std::string&) {
    o.received = false;
    return true;
}

// The command is split into words once, while the options are read, so a line that cannot be split
// stops the start instead of failing for each message. SplitCommandLine writes the error text
// itself.
bool SetExec(HostOptions& o, std::string_view value, std::string& error) {
    return SplitCommandLine(value, &o.handoff.execArgv, &error);
}

bool SetExecTimeout(HostOptions& o, std::string_view value, std::string& error) {
    if (!ParseInt(value, 1, 3600, &o.handoff.execTimeoutSeconds)) {
        error = "--exec-timeout: SECONDS must be a number from 1 to 3600";
        return false;
    }
    return true;
}

bool SetExecMax(HostOptions& o, std::string_view value, std::string& error) {
    if (!ParseInt(value, 1, 1024, &o.handoff.execMax)) {
        error = "--exec-max: N must be a number from 1 to 1024";
        return false;
    }
    return true;
}

// The URL is kept as given at this point. CheckHandoffOptions gets the whole of o.handoff once
// every option has been read, so --forward and the options that go with it may come in any order.
// The same holds for --webhook.
bool SetForward(HostOptions& o, std::string_view value, std::string&) {
    o.handoff.forwardUrl = value;
    return true;
}

bool SetForwardTls(HostOptions& o, std::string_view, std::string&) {
    o.handoff.forwardTls = true;
    return true;
}

bool SetForwardCa(HostOptions& o, std::string_view value, std::string& error) {
    if (value.empty()) {
        error = "--forward-ca: the file name must not be empty";
        return false;
    }
    o.handoff.forwardCaFile = value;
    return true;
}

bool SetForwardTimeout(HostOptions& o, std::string_view value, std::string& error) {
    if (!ParseInt(value, 1, 600, &o.handoff.forwardTimeoutSeconds)) {
        error = "--forward-timeout: SECONDS must be a number from 1 to 600";
        return false;
    }
    return true;
}

bool SetWebhook(HostOptions& o, std::string_view value, std::string&) {
    o.handoff.webhookUrl = value;
    return true;
}

// The option names a file rather than the secret itself, which keeps the secret out of the
// process's command line, where other users of the system may be able to see it.
bool SetWebhookSecret(HostOptions& o, std::string_view value, std::string& error) {
    if (value.empty()) {
        error = "--webhook-secret: the file name must not be empty";
        return false;
    }
    o.handoff.webhookSecretFile = value;
    return true;
}

bool SetWebhookTimeout(HostOptions& o, std::string_view value, std::string& error) {
    if (!ParseInt(value, 1, 600, &o.handoff.webhookTimeoutSeconds)) {
        error = "--webhook-timeout: SECONDS must be a number from 1 to 600";
        return false;
    }
    return true;
}

// The comparison is exact, so "JSON" is refused. Only after the check does a single comparison
// decide the flag, because "text" is then the sole other value.
bool SetLogFormat(HostOptions& o, std::string_view value, std::string& error) {
    if (value != "text" && value != "json") {
        error = "--log-format: \"" + std::string(value) + "\" is not text or json";
        return false;
    }
    o.jsonLog = value == "json";
    return true;
}

// Only notes the wish. That it needs --users is checked in CheckCombination after the whole
// command line is read, so --require-auth may stand before --users.
bool SetRequireAuth(HostOptions& o, std::string_view, std::string&) {
    o.requireAuth = true;
    return true;
}

// An empty usersFile means "not given" to CheckCombination, so an empty name must be refused here;
// otherwise --users "" would pass for no option at all.
bool SetUsers(HostOptions& o, std::string_view value, std::string& error) {
    if (value.empty()) {
        error = "--users: the file name must not be empty";
        return false;
    }
    o.usersFile = value;
    return true;
}

bool SetVrfy(HostOptions& o, std::string_view, std::string&) {
    o.vrfy = true;
    return true;
}

// A name is a local part only, so '@' and angle brackets are refused. Unlike an accepted domain it
// is stored with its case as given.
bool AddVrfyUser(HostOptions& o, std::string_view value, std::string& error) {
    if (value.empty() || value.find_first_of(" \t<>@") != std::string_view::npos) {
        error = "--vrfy-user: \"" + std::string(value) + "\" is not a local part";
        return false;
    }
    o.vrfyUsers.emplace_back(value);
    return true;
}

bool SetDrainTimeout(HostOptions& o, std::string_view value, std::string& error) {
    if (!ParseInt(value, 0, 3600, &o.drainTimeoutSeconds)) {
        error = "--drain-timeout: the seconds must be a number from 0 to 3600";
        return false;
    }
    return true;
}

constexpr int32_t kMaxThreads = 256;

// hardware_concurrency may return 0 when the number of cores is unknown, and then one thread is
// used. A large machine is held to the same maximum as a number given by hand: 384 cores give 256.
bool SetThreads(HostOptions& o, std::string_view value, std::string& error) {
    if (value == "auto") {
        const unsigned cores = std::thread::hardware_concurrency();
        o.threads = cores == 0 ? 1 : static_cast<int32_t>(std::min<unsigned>(cores, kMaxThreads));
        return true;
    }
    if (!ParseInt(value, 1, kMaxThreads, &o.threads)) {
        error = "--threads: N must be auto or a number from 1 to " + std::to_string(kMaxThreads);
        return false;
    }
    return true;
}

bool SetProxyProtocol(HostOptions& o, std::string_view, std::string&) {
    o.proxyProtocol = true;
    return true;
}

// The empty string stands for "not given" in CheckCombination, which demands --proxy-protocol only
// when a list is present.
bool SetProxyTrusted(HostOptions& o, std::string_view value, std::string& error) {
    if (value.empty()) {
        error = "--proxy-trusted: the list must not be empty";
        return false;
    }
    o.proxyTrusted = value;
    return true;
}

bool SetQuiet(HostOptions& o, std::string_view, std::string&) {
    o.quiet = true;
    return true;
}

// An empty certificate or key name would look like a missing option to CheckCombination, which
// compares the two fields for emptiness to see that they come as a pair.
bool SetTlsCert(HostOptions& o, std::string_view value, std::string& error) {
    if (value.empty()) {
        error = "--tls-cert: the file name must not be empty";
        return false;
    }
    o.tlsCertificateFile = value;
    return true;
}

bool SetTlsKey(HostOptions& o, std::string_view value, std::string& error) {
    if (value.empty()) {
        error = "--tls-key: the file name must not be empty";
        return false;
    }
    o.tlsKeyFile = value;
    return true;
}

// tlsModeGiven records that the option was there at all: "starttls" leaves tlsImplicit false, so
// without it CheckCombination could not see that --tls starttls was given without a certificate.
bool SetTls(HostOptions& o, std::string_view value, std::string& error) {
    if (value != "starttls" && value != "implicit") {
        error = "--tls: \"" + std::string(value) + "\" is not starttls or implicit";
        return false;
    }
    o.tlsModeGiven = true;
    o.tlsImplicit = value == "implicit";
    return true;
}

// A list handed to OpenSSL as it is: OpenSSL itself checks it at the start.
bool SetTlsList(std::string& field, const char* option, std::string_view value,
                std::string& error) {
    // An empty list is refused because the field's emptiness is how CheckCombination knows that
    // the option was not used.
    if (value.empty()) {
        error = std::string("--") + option + ": the list must not be empty";
        return false;
    }
    field = value;
    return true;
}

bool SetTlsGroups(HostOptions& o, std::string_view value, std::string& error) {
    return SetTlsList(o.tlsGroups, "tls-groups", value, error);
}

bool SetTlsCiphers(HostOptions& o, std::string_view value, std::string& error) {
    return SetTlsList(o.tlsCiphers, "tls-ciphers", value, error);
}

bool SetTlsCipherSuites(HostOptions& o, std::string_view value, std::string& error) {
    return SetTlsList(o.tlsCipherSuites, "tls-cipher-suites", value, error);
}

// Only the four exact spellings pass, so "1" or "TLS1.2" is an error. The text itself is stored,
// and an empty field means the option was not given.
bool SetTlsMinVersion(HostOptions& o, std::string_view value, std::string& error) {
    if (value != "1.0" && value != "1.1" && value != "1.2" && value != "1.3") {
        error = "--tls-min-version: \"" + std::string(value) + "\" is not 1.0, 1.1, 1.2 or 1.3";
        return false;
    }
    o.tlsMinVersion = value;
    return true;
}

bool SetRequireTls(HostOptions& o, std::string_view, std::string&) {
    o.requireTls = true;
    return true;
}

bool SetAllowInsecureAuth(HostOptions& o, std::string_view, std::string&) {
    o.allowInsecureAuth = true;
    return true;
}

// The order of the rows is the order of the help text, and HelpText puts the capture options just
// before the row named "help", so that row must keep its name. A new option needs a row here and
// its setter; names must differ, as FindOption returns the first match.
const OptionRow kOptions[] = {
    {"listen", "ADDR",
     "where to listen: PORT, HOST:PORT, HOST or [IPV6]:PORT, HOST an IPv4 address or a name "
     "(repeatable; default 127.0.0.1:2525, port 2525, host 127.0.0.1)",
     SetListen},
    {"hostname", "NAME", "the server's name in its replies (default: the system's host name)",
     SetHostname},
    {"greeting", "TEXT",
     "the greeting: the server sends \"220 TEXT ready.\" (default TEXT: \"NAME ESMTP\", "
     "NAME that of --hostname)",
     SetGreeting},
    {"goodbye", "TEXT",
     "the reply to QUIT: the server sends \"221 TEXT closing connection\" (default TEXT: "
     "NAME, that of --hostname)",
     SetGoodbye},
    {"timeout", "SECONDS", "idle time after which a client is disconnected (default 120)",
     SetTimeout},
    {"dir", "DIR", "store each message as a new .eml file in DIR (default ./mail)", SetDir},
    {"maildir", "DIR", "store messages in the Maildir DIR (tmp/, new/, cur/)", SetMaildir},
    {"mbox", "FILE", "append messages to the mailbox FILE, each with its From line", SetMbox},
    {"mailbox-wait", "MS",
     "--mbox: how long a mailbox locked by another program is tried "
     "before the client gets 451 (default 5000)",
     SetMailboxWait},
    {"no-fsync", nullptr,
     "do not flush messages to the disk before accepting them "
     "(faster; a crash may lose accepted mail)",
     SetNoFsync},
    {"no-envelope-lines", nullptr,
     "--dir, --maildir: no Return-Path and Delivered-To lines "
     "before each message",
     SetNoEnvelopeLines},
    {"no-received", nullptr,
     "no Received line (client, HELO, TLS, id, date) at the top of each stored message",
     SetNoReceived},
    {"exec", "COMMAND",
     "hand each message to a new process of COMMAND (words split at blanks, quotes as in sh, "
     "no shell) on its standard input, the envelope in its environment: exit 0 accepts, 75 "
     "or a signal defers (451), anything else refuses (550)",
     SetExec},
    {"exec-timeout", "SECONDS", "--exec: a command that runs longer is killed: 451 (default 60)",
     SetExecTimeout},
    {"exec-max", "N", "--exec: at most N commands at once, the others wait (default 4)",
     SetExecMax},
    {"forward", "URL",
     "hand each transaction on in step to smtp://HOST:PORT, lmtp://HOST:PORT or "
     "lmtp:unix:PATH: every RCPT and the message get the downstream's answer",
     SetForward},
    {"forward-tls", nullptr,
     "--forward: STARTTLS to the downstream server, its certificate and name checked",
     SetForwardTls},
    {"forward-ca", "FILE", "--forward-tls: trust the certificates in FILE instead of the system's",
     SetForwardCa},
    {"forward-timeout", "SECONDS",
     "--forward: how long each downstream reply is waited for (default 60)", SetForwardTimeout},
    {"webhook", "URL",
     "POST each message as JSON to the http:// or https:// URL: 2xx accepts, 4xx refuses "
     "(550), anything else defers (451)",
     SetWebhook},
    {"webhook-secret", "FILE",
     "--webhook: sign each body with HMAC-SHA256 under the secret in FILE (X-Ovt-Signature)",
     SetWebhookSecret},
    {"webhook-timeout", "SECONDS", "--webhook: how long an answer is waited for (default 30)",
     SetWebhookTimeout},
    {"accept-domain", "DOMAIN",
     "accept only recipients @DOMAIN (repeatable, case-insensitive; "
     "default: every recipient)",
     AddAcceptDomain},
    {"max-connections", "N",
     "answer new clients 421 and close while N are connected (default: no limit)",
     SetMaxConnections},
    {"max-per-address", "N",
     "the same for N connections from one client address to one listener, counted "
     "across its threads (default: no limit)",
     SetMaxPerAddress},
    {"max-size", "BYTES",
     "largest message: offered as SIZE, larger ones refused with 552 (default: no limit)",
     SetMaxSize},
    {"max-recipients", "N", "recipients of one message; more get 452 (0: no limit; default 1000)",
     SetMaxRecipients},
    {"max-errors", "N", "error replies in one session before 421 and close (default: no limit)",
     SetMaxErrors},
    {"smtputf8", nullptr, "offer SMTPUTF8 (UTF-8 addresses)", SetSmtpUtf8},
    {"enhanced-status-codes", nullptr,
     "offer ENHANCEDSTATUSCODES: every reply but the greeting and EHLO's carries its "
     "class.subject.detail code",
     SetFlag<&HostOptions::enhancedStatusCodes>},
    {"chunking", nullptr, "offer CHUNKING (BDAT) and BINARYMIME", SetFlag<&HostOptions::chunking>},
    {"dsn", nullptr, "offer DSN: RET and ENVID on MAIL, NOTIFY and ORCPT on RCPT, logged",
     SetFlag<&HostOptions::dsn>},
    {"lmtp", nullptr,
     "the listeners speak LMTP: LHLO, and one reply per recipient after the data "
     "(default greeting \"NAME LMTP\")",
     SetFlag<&HostOptions::lmtp>},
    {"lenient-parameters", nullptr,
     "read MAIL and RCPT arguments as earlier versions did: any path, unknown parameters "
     "ignored and seen with the address (default: strictly as RFC 5321 gives them)",
     SetFlag<&HostOptions::strictParameters, false>},
    {"auth", "MECHANISMS",
     "none, or a comma list of login, plain, cram-md5 (default with "
     "--users: login,plain, and cram-md5 when a user has a {plain} secret)",
     SetAuth},
    {"require-auth", nullptr, "MAIL needs a successful AUTH (needs --users)", SetRequireAuth},
    {"users", "FILE",
     "name:secret lines (crypt(3) hash, as openssl passwd -6 makes, or {plain}password); "
     "mode 0600 or 0640",
     SetUsers},
    {"max-auth-failures", "N",
     "failed AUTHs in one connection before 421 and close "
     "(0: no limit; default 3)",
     SetMaxAuthFailures},
    {"auth-failure-delay", "MS",
     "delay of each failed AUTH's reply, while the client's further lines wait "
     "(default 1000)",
     SetAuthFailureDelay},
    {"auth-threads", "N",
     "threads that check passwords, so that a check never holds up other clients "
     "(default 4)",
     SetAuthThreads},
    {"max-auth-failures-per-address", "N",
     "failed AUTHs from one client address (IPv6: its /64) within the window, over all its "
     "connections, after which its AUTH is refused without a check until the window has "
     "passed since its last failure (0: no limit; default 10)",
     SetMaxAuthFailuresPerAddress},
    {"auth-failure-window", "SECONDS",
     "the window of --max-auth-failures-per-address (default 600)", SetAuthFailureWindow},
    {"vrfy", nullptr, "answer VRFY and EXPN for the known users (needs --users or --vrfy-user)",
     SetVrfy},
    {"vrfy-user", "NAME", "a name VRFY and EXPN know besides the users file (repeatable)",
     AddVrfyUser},
    {"tls-cert", "FILE",
     "PEM certificate (then its chain) for TLS; with --tls-key, STARTTLS is offered", SetTlsCert},
    {"tls-key", "FILE", "PEM private key of --tls-cert (without passphrase)", SetTlsKey},
    {"tls", "MODE",
     "starttls (default with --tls-cert) or implicit: TLS from the first byte, "
     "as on port 465",
     SetTls},
    {"tls-groups", "LIST",
     "key exchange groups in order of preference, or system: the system's OpenSSL "
     "configuration (default X25519:P-256:P-384)",
     SetTlsGroups},
    {"tls-ciphers", "LIST",
     "OpenSSL cipher list for TLS 1.2, or system (default: ECDHE with AES-GCM or "
     "ChaCha20-Poly1305 only)",
     SetTlsCiphers},
    {"tls-cipher-suites", "LIST", "TLS 1.3 cipher suites, or system (default: OpenSSL's three)",
     SetTlsCipherSuites},
    {"tls-min-version", "VERSION",
     "lowest TLS version accepted: 1.0, 1.1, 1.2 or 1.3 (default 1.2)", SetTlsMinVersion},
    {"require-tls", nullptr,
     "before STARTTLS only EHLO, HELO, NOOP, RSET, QUIT and STARTTLS are served", SetRequireTls},
    {"allow-insecure-auth", nullptr,
     "with TLS, offer and accept AUTH also before STARTTLS (default: only over TLS)",
     SetAllowInsecureAuth},
    {"drain-timeout", "SECONDS",
     "SIGTERM: transactions in progress may finish for this long, other sessions are "
     "told 421 (default 30)",
     SetDrainTimeout},
    {"threads", "N",
     "N servers on each listener, each on a thread of its own, the kernel spreading "
     "the clients (auto: one per core; default 1)",
     SetThreads},
    {"proxy-protocol", nullptr,
     "every client comes through a balancer that sends the PROXY protocol header "
     "(version 1 or 2); the client's address is taken from it",
     SetProxyProtocol},
    {"proxy-trusted", "LIST",
     "--proxy-protocol: the addresses and CIDR ranges allowed to send the header, "
     "comma-separated (default: loopback)",
     SetProxyTrusted},
    {"log-format", "FORMAT", "text (default) or json: one JSON object per line", SetLogFormat},
    {"quiet", nullptr, "do not print a line per event", SetQuiet},
    {"help", nullptr, "show this help and exit (also -h)", nullptr},
    {"version", nullptr, "show the program's and the component's versions and exit", nullptr},
};

// Matches the whole name with exact case, so abbreviations such as --max are unknown. The result
// points into the static table and stays valid; null sends ParseOptions on to the capture table.
const OptionRow* FindOption(std::string_view name) {
    for (const OptionRow& row : kOptions) {
        if (name == row.name) return &row;
    }
    return nullptr;
}

// Rules between options, checked once all are read.
bool CheckCombination(const HostOptions& o, int storageOptions, std::string& error) {
    // The count is of occurrences, not of different options, so --dir a --dir b is refused as
    // well.
    if (storageOptions > 1) {
        error = "give only one of --dir, --maildir, --mbox";
        return false;
    }
    // Passwords can be checked against a users file, or the capture mode can accept any; either
    // one satisfies the options that depend on AUTH.
    const bool checksUsers = !o.usersFile.empty() || o.capture.authAcceptAny;
    if (o.requireAuth && !checksUsers) {
        error = "--require-auth needs --users FILE";
        return false;
    }
    // Only a positive value needs users, so --auth none passes without a users file.
    if (o.mechanisms > 0 && !checksUsers) {
        error = "--auth with mechanisms needs --users FILE";
        return false;
    }
    // The two sides differ exactly when one file is named and the other is not; both or neither is
    // fine.
    if (o.tlsCertificateFile.empty() != o.tlsKeyFile.empty()) {
        error = "--tls-cert and --tls-key go together";
        return false;
    }
    // A certificate comes either from files or from the capture mode's self-signed one. The pair
    // check above has already run, so testing the certificate file alone also covers the key.
    const bool tls = !o.tlsCertificateFile.empty() || o.capture.tlsSelfSigned;
    if (!tls && (o.tlsModeGiven || o.requireTls || o.allowInsecureAuth)) {
        error =
            "--tls, --require-tls and --allow-insecure-auth need --tls-cert and --tls-key "
            "(or --tls-self-signed)";
        return false;
    }
    if (!tls && (!o.tlsGroups.empty() || !o.tlsCiphers.empty() || !o.tlsCipherSuites.empty() ||
                 !o.tlsMinVersion.empty())) {
        error =
            "--tls-groups, --tls-ciphers, --tls-cipher-suites and --tls-min-version need "
            "--tls-cert and --tls-key";
        return false;
    }
    if (o.tlsImplicit && o.requireTls) {
        error = "--require-tls is for STARTTLS: with --tls implicit every connection is TLS";
        return false;
    }
    if (!o.proxyTrusted.empty() && !o.proxyProtocol) {
        error = "--proxy-trusted needs --proxy-protocol";
        return false;
    }
    if (!o.vrfyUsers.empty() && !o.vrfy) {
        error = "--vrfy-user needs --vrfy";
        return false;
    }
    // Either source of names is enough. The check before this one covers the reverse case, names
    // given without --vrfy.
    if (o.vrfy && o.vrfyUsers.empty() && o.usersFile.empty()) {
        error = "--vrfy needs --users FILE or --vrfy-user NAME: it would know nobody";
        return false;
    }
    return true;
}

// The capture mode's options have a table of their own.
bool SetCaptureOption(HostOptions& o, std::string_view name, std::string_view value,
                      std::string& error) {
    // The pointer is used without a null check: the one caller, ParseOptions, comes here only
    // after the same lookup with the same name has found a row.
    return capture::FindCaptureOption(name)->set(o.capture, value, error);
}

}  // namespace

// Reads the arguments from index 0, so the caller passes them without the program's name. It stops
// at the first error, with the reason in result.error. Setters write straight into result.options,
// so after an error the options are half filled and only Run means they are complete.
ParseResult ParseOptions(int argc, const char* const* argv) {
    ParseResult result;
    int storageOptions = 0;
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h") {
            result.outcome = ParseOutcome::Help;
            return result;
        }
        // Fewer than three characters covers an empty argument and a lone "--", which has no
        // special meaning here. There are no positional arguments.
        if (arg.size() < 3 || arg.substr(0, 2) != "--") {
            result.error = "unexpected argument \"" + std::string(arg) + "\"";
            return result;
        }
        arg.remove_prefix(2);
        std::string_view name = arg;
        std::string_view value;
        bool inlineValue = false;
        // Only the first '=' splits, so a value may hold more of them: --exec=env A=b gives the
        // name "exec" and, when quoted as one argument, the value "env A=b". In --dir= the value
        // is empty but present, so the next argument is not taken for it.
        if (const size_t eq = arg.find('='); eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inlineValue = true;
        }
        const OptionRow* row = FindOption(name);
        // Declared outside the if below because row may point at it for the rest of this pass
        // through the loop.
        OptionRow captureRow{};
        if (row == nullptr) {
            if (const auto* c = capture::FindCaptureOption(name); c != nullptr) {
                captureRow = {c->name, c->argument, c->help, nullptr};
                row = &captureRow;
            }
        }
        if (row == nullptr) {
            result.error = "unknown option --" + std::string(name);
            return result;
        }
        // The address tells a capture option apart, since its copied row has a null set just as
        // --help and --version do.
        const bool isCapture = row == &captureRow;
        // --help and --version end the parsing at once: later arguments are not read and the
        // combination checks do not run, though an error in an earlier argument has already been
        // returned.
        if (row->set == nullptr && !isCapture) {
            result.outcome = name == "version" ? ParseOutcome::Version : ParseOutcome::Help;
            return result;
        }
        if (row->argument == nullptr && inlineValue) {
            result.error = "--" + std::string(name) + " takes no value";
            return result;
        }
        // The next argument becomes the value whatever it looks like: --greeting --quiet sets the
        // greeting to "--quiet". The ++i keeps it from being read again as an option.
        if (row->argument != nullptr && !inlineValue) {
            if (i + 1 >= argc) {
                result.error = "--" + std::string(name) + " needs " + row->argument;
                return result;
            }
            value = argv[++i];
        }
        if (isCapture ? !SetCaptureOption(result.options, name, value, result.error)
                      : !row->set(result.options, value, result.error)) {
            return result;
        }
        // The setter's address identifies the storage options. A capture row has a null set and so
        // never counts.
        if (row->set == SetDir || row->set == SetMaildir || row->set == SetMbox) ++storageOptions;
    }
    HostOptions& o = result.options;
    o.storageGiven = storageOptions > 0;
    if (!CheckHandoffOptions(o.handoff, o.storage == StorageMode::Mbox, &result.error)) {
        return result;
    }
    // The checks are joined with ||, so CheckCombination does not run after a failure in
    // FinishCaptureOptions and cannot overwrite its error text.
    if (!capture::FinishCaptureOptions(o.capture, o.storage == StorageMode::Mbox,
                                       !o.usersFile.empty(), !o.tlsCertificateFile.empty(),
                                       result.error) ||
        !CheckCombination(o, storageOptions, result.error)) {
        return result;
    }
    result.outcome = ParseOutcome::Run;
    return result;
}

// Lays the rows out in two columns, the option with its argument on the left and the wrapped help
// on the right, starting at column 26 and kept to 79 characters.
std::string HelpText(std::string_view program) {
    constexpr size_t kColumn = 26;
    constexpr size_t kWidth = 79;
    std::string text = "Usage: " + std::string(program) + " [options]\n";
    text += "Receives mail over SMTP and stores it; one line per event on standard output.\n";
    // The capture mode's options come before --help and what follows it.
    std::vector<OptionRow> rows;
    for (const OptionRow& row : kOptions) {
        if (std::string_view(row.name) == "help") {
            for (const capture::CaptureOptionRow& c : capture::CaptureOptionRows()) {
                rows.push_back({c.name, c.argument, c.help, nullptr});
            }
        }
        rows.push_back(row);
    }
    for (const OptionRow& row : rows) {
        std::string line = "  --" + std::string(row.name);
        if (row.argument != nullptr) {
            line += ' ';
            line += row.argument;
        }
        // The help words, wrapped under one another in the second column.
        std::string_view words = row.help;
        bool first = true;
        while (!words.empty()) {
            // For the last word space is npos: substr then takes all that is left, and words
            // becomes empty, which ends the loop.
            const size_t space = words.find(' ');
            const std::string_view word = words.substr(0, space);
            words = space == std::string_view::npos ? std::string_view() : words.substr(space + 1);
            // Only the part after the last line break counts towards the width, as line may
            // already hold several wrapped lines.
            const size_t newline = line.rfind('\n');
            const size_t lineStart = newline == std::string::npos ? 0 : newline + 1;
            const size_t used = line.size() - lineStart;
            if (first) {
                // A long option name gets a line of its own.
                if (used >= kColumn - 1) {
                    // From 25 characters on, fewer than two spaces would remain before the help
                    // column. "  --enhanced-status-codes" is exactly 25 long, so its help starts
                    // on the next line.
                    line += "\n" + std::string(kColumn, ' ');
                } else {
                    line.resize(lineStart + kColumn, ' ');
                }
                first = false;
            } else if (used + 1 + word.size() > kWidth) {
                // The 1 in the test is the space before the word: with 70 characters used, a word
                // of 8 still fits in 79 and one of 9 wraps. A word is never cut, even if it is
                // wider than the column.
                line += "\n" + std::string(kColumn, ' ');
            } else {
                line += ' ';
            }
            line += word;
        }
        text += line + "\n";
    }
    return text;
}

}  // namespace ovt::host
