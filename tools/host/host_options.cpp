// Parsing the command line of ovt-smtpd, and its help text, from one table.
#include "host_options.h"

#include <arpa/inet.h>

#include <charconv>

#include "ovtSmtpSrv.h"

namespace ovt::host {
namespace {

using Setter = bool (*)(HostOptions&, std::string_view value, std::string& error);

// ParseOptions looks a row up by name and reads argument and set to decide whether a value is
// taken and who stores it; HelpText prints the same rows, so an option added here is parsed and
// documented at once.
struct OptionRow {
    const char* name;      // without the leading "--"
    const char* argument;  // nullptr for a flag
    const char* help;
    // A setter returns false after filling error. nullptr marks the help row, which ParseOptions
    // answers before it would call a setter.
    Setter set;
};

// Accepts the text when the whole of it is a decimal number from low to high. On failure *out
// keeps its old value. std::from_chars takes a minus sign, but neither a plus sign nor leading
// blanks.
bool ParseInt(std::string_view text, int32_t low, int32_t high, int32_t* out) {
    int32_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // ptr stops at the first character that does not belong to the number: "25x" converts to 25
    // with ptr on the x, and ptr != end rejects it. A number too large for 32 bits sets ec instead
    // of wrapping.
    if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high) {
        return false;
    }
    *out = value;
    return true;
}

// Changes A to Z and nothing else, so the result does not depend on the locale and the bytes of
// UTF-8 text pass through as they are.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool SetListen(HostOptions& o, std::string_view value, std::string& error) {
    const size_t colon = value.rfind(':');
    if (colon == std::string_view::npos) {
        error = "--listen wants ADDR:PORT, got \"" + std::string(value) + "\"";
        return false;
    }
    // inet_pton reads up to a terminating zero, which a slice of a string_view does not have,
    // hence the copy.
    const std::string address(value.substr(0, colon));
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
        error = "--listen: \"" + address + "\" is not an IPv4 address";
        return false;
    }
    // ParseInt writes straight into o.port. The address is stored after this check, so a bad port
    // leaves bindAddress unchanged.
    if (!ParseInt(value.substr(colon + 1), 1, 65535, &o.port)) {
        error = "--listen: the port must be a number from 1 to 65535";
        return false;
    }
    o.bindAddress = address;
    return true;
}

// The flag is kept apart from the text so that an empty greeting ("--greeting=") can be told from
// an option that was not given.
bool SetGreeting(HostOptions& o, std::string_view value, std::string&) {
    o.hasGreeting = true;
    o.greeting = value;
    return true;
}

// The upper limit is 2147483: times 1000 that is 2147483000, which still fits in 32 bits, while
// 2147484000 would not. Zero is refused because timeoutSeconds uses it for the component's
// default.
bool SetTimeout(HostOptions& o, std::string_view value, std::string& error) {
    // The component computes the idle period as seconds * 1000 in 32 bits.
    if (!ParseInt(value, 1, INT32_MAX / 1000, &o.timeoutSeconds)) {
        error =
            "--timeout: the seconds must be a number from 1 to " + std::to_string(INT32_MAX / 1000);
        return false;
    }
    return true;
}

// The common part of the three storage setters: mode and path change together or not at all. A
// later call overwrites an earlier one, so the clash is caught by the count in ParseOptions and
// not here.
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

// One leading '@' is optional: "@Example.org" and "Example.org" are both stored as "example.org".
// A second '@' remains in the value and is refused by the character check.
bool AddAcceptDomain(HostOptions& o, std::string_view value, std::string& error) {
    if (!value.empty() && value.front() == '@') value.remove_prefix(1);
    if (value.empty() || value.find_first_of(" \t<>@") != std::string_view::npos) {
        error = "--accept-domain: \"" + std::string(value) + "\" is not a domain";
        return false;
    }
    o.acceptDomains.push_back(Lower(value));
    return true;
}

// Zero is refused because maxConnections uses it for "no limit".
bool SetMaxConnections(HostOptions& o, std::string_view value, std::string& error) {
    // The component counts its users in a 16-bit number.
    if (!ParseInt(value, 1, INT16_MAX, &o.maxConnections)) {
        error = "--max-connections: N must be a number from 1 to " + std::to_string(INT16_MAX);
        return false;
    }
    return true;
}

// The bits are gathered in a local variable, so a bad item leaves o.mechanisms as it was. A
// repeated --auth replaces the earlier list instead of adding to it; "none" is valid only by
// itself.
bool SetAuth(HostOptions& o, std::string_view value, std::string& error) {
    const std::string list = Lower(value);
    if (list == "none") {
        o.mechanisms = 0;
        return true;
    }
    int32_t bits = 0;
    size_t start = 0;
    while (true) {
        // For "login,plain" the first round finds the comma at 5 and takes "login", then start
        // becomes 6; the second finds no comma and takes the rest. "login," yields an empty last
        // item, which is refused as an unknown mechanism.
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
        start = comma + 1;
    }
    o.mechanisms = bits;
    return true;
}

bool SetRequireAuth(HostOptions& o, std::string_view, std::string&) {
    o.requireAuth = true;
    return true;
}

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

// Unlike a domain, the name keeps its case, and a leading '@' is refused rather than removed.
bool AddVrfyUser(HostOptions& o, std::string_view value, std::string& error) {
    if (value.empty() || value.find_first_of(" \t<>@") != std::string_view::npos) {
        error = "--vrfy-user: \"" + std::string(value) + "\" is not a local part";
        return false;
    }
    o.vrfyUsers.emplace_back(value);
    return true;
}

bool SetQuiet(HostOptions& o, std::string_view, std::string&) {
    o.quiet = true;
    return true;
}

// The order of the rows is the order of the help text.
const OptionRow kOptions[] = {
    {"listen", "ADDR:PORT", "IPv4 address and port to listen on (default 127.0.0.1:2525)",
     SetListen},
    {"greeting", "TEXT", "text of the 220 greeting", SetGreeting},
    {"timeout", "SECONDS", "idle time after which a client is disconnected", SetTimeout},
    {"dir", "DIR", "store each message as a new .eml file in DIR (default ./mail)", SetDir},
    {"maildir", "DIR", "store messages in the Maildir DIR (tmp/, new/, cur/)", SetMaildir},
    {"mbox", "FILE", "append messages to the mailbox FILE, each with its From line", SetMbox},
    {"accept-domain", "DOMAIN", "accept only recipients @DOMAIN (repeatable, case-insensitive)",
     AddAcceptDomain},
    {"max-connections", "N", "refuse new clients while N are connected", SetMaxConnections},
    {"auth", "MECHANISMS", "none, or a comma list of login, plain, cram-md5", SetAuth},
    {"require-auth", nullptr, "MAIL needs a successful AUTH (needs --users)", SetRequireAuth},
    {"users", "FILE", "name:secret lines (crypt(3) hash or {plain}password), mode 0600", SetUsers},
    {"vrfy", nullptr, "answer VRFY and EXPN for the known users", SetVrfy},
    {"vrfy-user", "NAME", "a name VRFY and EXPN know besides the users file (repeatable)",
     AddVrfyUser},
    {"quiet", nullptr, "do not print a line per event", SetQuiet},
    {"help", nullptr, "show this help and exit", nullptr},
};

// The name must match exactly, case included, and abbreviations are not tried. The pointer refers
// to the static table, so it stays valid.
const OptionRow* FindOption(std::string_view name) {
    for (const OptionRow& row : kOptions) {
        if (name == row.name) return &row;
    }
    return nullptr;
}

// Rules between options, checked once all are read.
bool CheckCombination(const HostOptions& o, int storageOptions, std::string& error) {
    // Counting is needed because each storage setter overwrites the last. The same option given
    // twice also counts as two and is refused.
    if (storageOptions > 1) {
        error = "give only one of --dir, --maildir, --mbox";
        return false;
    }
    if (o.requireAuth && o.usersFile.empty()) {
        error = "--require-auth needs --users FILE";
        return false;
    }
    // The default of mechanisms is 0, so this concerns an --auth that named at least one
    // mechanism; "--auth none" passes without a users file.
    if (o.mechanisms != 0 && o.usersFile.empty()) {
        error = "--auth with mechanisms needs --users FILE";
        return false;
    }
    if (!o.vrfyUsers.empty() && !o.vrfy) {
        error = "--vrfy-user needs --vrfy";
        return false;
    }
    return true;
}

}  // namespace

// The outcome starts as Error, so an early return needs to set just the message. Run is set at the
// very end, after the rules between options have held; Help is set when its row is reached.
ParseResult ParseOptions(int argc, const char* const* argv) {
    ParseResult result;
    int storageOptions = 0;
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        // A bare "--" is refused here too, being shorter than three characters.
        if (arg.size() < 3 || arg.substr(0, 2) != "--") {
            result.error = "unexpected argument \"" + std::string(arg) + "\"";
            return result;
        }
        arg.remove_prefix(2);
        std::string_view name = arg;
        std::string_view value;
        bool inlineValue = false;
        // The first '=' divides name from value, so a value may hold more of them:
        // "--greeting=a=b" gives "a=b".
        if (const size_t eq = arg.find('='); eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inlineValue = true;
        }
        const OptionRow* row = FindOption(name);
        if (row == nullptr) {
            result.error = "unknown option --" + std::string(name);
            return result;
        }
        // Help ends the parsing on the spot: later arguments are not read, but a mistake before it
        // is reported first.
        if (row->set == nullptr) {
            result.outcome = ParseOutcome::Help;
            return result;
        }
        if (row->argument == nullptr && inlineValue) {
            result.error = "--" + std::string(name) + " takes no value";
            return result;
        }
        if (row->argument != nullptr && !inlineValue) {
            if (i + 1 >= argc) {
                result.error = "--" + std::string(name) + " needs " + row->argument;
                return result;
            }
            // The next argument is taken whatever it looks like: "--greeting --quiet" makes
            // "--quiet" the greeting. The increment keeps the loop from reading it again as an
            // option.
            value = argv[++i];
        }
        if (!row->set(result.options, value, result.error)) return result;
        // The storage options are recognised by their setters, so a further one has to be added to
        // this test for the exclusivity rule to cover it.
        if (row->set == SetDir || row->set == SetMaildir || row->set == SetMbox) ++storageOptions;
    }
    if (!CheckCombination(result.options, storageOptions, result.error)) return result;
    result.outcome = ParseOutcome::Run;
    return result;
}

std::string HelpText(std::string_view program) {
    std::string text = "Usage: " + std::string(program) + " [options]\n";
    text += "Receives mail over SMTP and stores it; one line per event on standard output.\n";
    for (const OptionRow& row : kOptions) {
        std::string left = "  --" + std::string(row.name);
        if (row.argument != nullptr) {
            left += ' ';
            left += row.argument;
        }
        // Short entries are padded to 26 columns so that the help texts line up. The test matters
        // because resize would otherwise cut a longer entry.
        if (left.size() < 26) left.resize(26, ' ');
        text += left + " " + row.help + "\n";
    }
    return text;
}

}  // namespace ovt::host
