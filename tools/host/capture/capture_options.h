// The command line of the capture mode and the developer conveniences:
// --http, --http-auth, --keep, --capture, --auth-accept-any,
// --tls-self-signed, --fail, --chaos, --release-to. Parsed from a table of
// their own that the host program's parser consults after its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ovt::host::capture {

struct CaptureOptions {
    bool http = false;
    std::string httpHost;  // an IPv4 address, an IPv6 literal without brackets, or a name
    int32_t httpPort = 0;
    std::string httpAuthFile;  // users file for basic authentication; empty: none
    int32_t keep = 0;          // newest messages kept; 0: all
    bool capture = false;      // --capture was given
    bool authAcceptAny = false;
    bool tlsSelfSigned = false;
    std::vector<std::string> failRules;  // as given, checked by the parser
    bool chaos = false;                  // /api/v1/chaos may change the rules
    std::string releaseTo;               // smtp://HOST:PORT or smtps://; empty: no release

    // Whether the index of the received mail runs at all.
    bool indexed() const { return http || keep > 0; }
};

constexpr const char* kCaptureHttpDefault = "127.0.0.1:8025";
constexpr int32_t kCaptureKeepDefault = 1000;

struct CaptureOptionRow {
    const char* name;      // without the leading "--"
    const char* argument;  // nullptr for a flag
    const char* help;
    bool (*set)(CaptureOptions&, std::string_view value, std::string& error);
};

// The row of an option of this table, or nullptr.
const CaptureOptionRow* FindCaptureOption(std::string_view name);
const std::vector<CaptureOptionRow>& CaptureOptionRows();

// Once every option is read: --capture's defaults where nothing else was
// said, and the rules between these options and the program's others.
// `storageIsMbox`: --mbox was chosen; `haveUsers`: --users was given;
// `haveTlsFiles`: --tls-cert was given.
bool FinishCaptureOptions(CaptureOptions& o, bool storageIsMbox, bool haveUsers, bool haveTlsFiles,
                          std::string& error);

// HOST:PORT, PORT or [IPV6]:PORT as --http takes it.
bool ParseHttpAddress(std::string_view value, std::string* host, int32_t* port, std::string& error);

}  // namespace ovt::host::capture
