// The capture mode's options, as a table like the program's own.
#include "capture/capture_options.h"

#include <charconv>

#include "capture/fail/fail_rules.h"

namespace ovt::host::capture {
namespace {

bool ParsePort(std::string_view text, int32_t* port) {
    int32_t value = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0 ||
        value > 65535) {
        return false;
    }
    *port = value;
    return true;
}

bool SetHttp(CaptureOptions& o, std::string_view value, std::string& error) {
    if (!ParseHttpAddress(value, &o.httpHost, &o.httpPort, error)) return false;
    o.http = true;
    return true;
}

bool SetHttpAuth(CaptureOptions& o, std::string_view value, std::string& error) {
    if (value.empty()) {
        error = "--http-auth: the file name must not be empty";
        return false;
    }
    o.httpAuthFile = value;
    return true;
}

bool SetKeep(CaptureOptions& o, std::string_view value, std::string& error) {
    int32_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n < 1) {
        error = "--keep: N must be a number from 1";
        return false;
    }
    o.keep = n;
    return true;
}

bool SetCapture(CaptureOptions& o, std::string_view, std::string&) {
    o.capture = true;
    return true;
}

bool SetAuthAcceptAny(CaptureOptions& o, std::string_view, std::string&) {
    o.authAcceptAny = true;
    return true;
}

bool SetTlsSelfSigned(CaptureOptions& o, std::string_view, std::string&) {
    o.tlsSelfSigned = true;
    return true;
}

bool AddFail(CaptureOptions& o, std::string_view value, std::string& error) {
    if (!ParseFailRule(value, error)) return false;
    o.failRules.emplace_back(value);
    return true;
}

bool SetChaos(CaptureOptions& o, std::string_view, std::string&) {
    o.chaos = true;
    return true;
}

bool SetReleaseTo(CaptureOptions& o, std::string_view value, std::string& error) {
    std::string url(value);
    if (url.find("://") == std::string::npos) url = "smtp://" + url;
    const bool known = url.starts_with("smtp://") || url.starts_with("smtps://");
    const std::string_view rest = std::string_view(url).substr(url.find("://") + 3);
    if (!known || rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos) {
        error = "--release-to wants HOST:PORT, smtp://HOST:PORT or smtps://HOST:PORT";
        return false;
    }
    o.releaseTo = url;
    return true;
}

const std::vector<CaptureOptionRow> kRows = {
    {"capture", nullptr,
     "for developers: --http 127.0.0.1:8025, --keep 1000, --auth-accept-any (without --users) "
     "and --chaos, each unless given otherwise",
     SetCapture},
    {"http", "ADDR",
     "serve the web page, the JSON API and /metrics on ADDR (HOST:PORT, PORT or "
     "[IPV6]:PORT; a bare port keeps 127.0.0.1); needs --dir or --maildir",
     SetHttp},
    {"http-auth", "FILE",
     "the web page and API need HTTP basic authentication against this users file "
     "(the format of --users)",
     SetHttpAuth},
    {"keep", "N", "keep only the newest N messages (their files too; default: all)", SetKeep},
    {"auth-accept-any", nullptr,
     "offer AUTH and accept every user name and password (the name is recorded)", SetAuthAcceptAny},
    {"tls-self-signed", nullptr,
     "make a certificate for localhost at the start (printed once) and offer TLS with it",
     SetTlsSelfSigned},
    {"fail", "RULE",
     "answer a step with an error on purpose: STAGE:MATCH=REPLY[@P], STAGE connect, mail, "
     "rcpt, data or auth, MATCH any or /REGEX/, P from 0 to 1 (repeatable; "
     "e.g. 'rcpt:/^bounce@/=550 5.1.1 No such user')",
     AddFail},
    {"chaos", nullptr, "let PUT /api/v1/chaos change the --fail rules at run time", SetChaos},
    {"release-to", "SERVER",
     "POST /api/v1/message/ID/release sends a message on to this SMTP server "
     "(HOST:PORT, smtp:// or smtps://; default: release is off)",
     SetReleaseTo},
};

}  // namespace

bool ParseHttpAddress(std::string_view value, std::string* host, int32_t* port,
                      std::string& error) {
    const auto fail = [&] {
        error = "--http wants HOST:PORT, PORT or [IPV6]:PORT, got \"" + std::string(value) + "\"";
        return false;
    };
    std::string_view hostText = "127.0.0.1";
    std::string_view portText = value;
    if (value.starts_with("[")) {
        const size_t close = value.find("]:");
        if (close == std::string_view::npos) return fail();
        hostText = value.substr(1, close - 1);
        portText = value.substr(close + 2);
    } else if (const size_t colon = value.rfind(':'); colon != std::string_view::npos) {
        hostText = value.substr(0, colon);
        portText = value.substr(colon + 1);
        if (hostText.find(':') != std::string_view::npos) return fail();
    }
    if (hostText.empty() || hostText.find_first_of(" /[]") != std::string_view::npos ||
        !ParsePort(portText, port)) {
        return fail();
    }
    *host = hostText;
    return true;
}

const CaptureOptionRow* FindCaptureOption(std::string_view name) {
    for (const CaptureOptionRow& row : kRows) {
        if (name == row.name) return &row;
    }
    return nullptr;
}

const std::vector<CaptureOptionRow>& CaptureOptionRows() {
    return kRows;
}

bool FinishCaptureOptions(CaptureOptions& o, bool storageIsMbox, bool haveUsers, bool haveTlsFiles,
                          std::string& error) {
    if (o.capture) {
        if (!o.http) ParseHttpAddress(kCaptureHttpDefault, &o.httpHost, &o.httpPort, error);
        o.http = true;
        if (o.keep == 0) o.keep = kCaptureKeepDefault;
        if (!haveUsers) o.authAcceptAny = true;
        o.chaos = true;
    }
    if (o.indexed() && storageIsMbox) {
        error = "--http and --keep index the messages of --dir or --maildir, not of --mbox";
        return false;
    }
    if (!o.http && (!o.httpAuthFile.empty() || o.chaos || !o.releaseTo.empty())) {
        error = "--http-auth, --chaos and --release-to need --http";
        return false;
    }
    if (o.authAcceptAny && haveUsers) {
        error = "--auth-accept-any and --users exclude each other";
        return false;
    }
    if (o.tlsSelfSigned && haveTlsFiles) {
        error = "--tls-self-signed and --tls-cert exclude each other";
        return false;
    }
    return true;
}

}  // namespace ovt::host::capture
