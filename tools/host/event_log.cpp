// Formatting and writing the event lines.
#include "event_log.h"

#include <sys/time.h>

#include <ctime>

namespace ovt::host {
namespace {

// Builds the event lines and the pieces that go into them. LoggableCommand() drops credentials
// from a command line, Printable() escapes client text and IsoTimeNow() gives the time; Event()
// and Note() assemble a line as text or JSON and hand it to Write(), which alone touches the
// output. Event() joins its arguments as they are, so client text has to go through Printable()
// before it is passed in.
bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

std::string IsoTimeNow() {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char text[96];
    // Milliseconds are cut, not rounded: 999999 microseconds print as .999, so the field keeps
    // three digits.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(now.tv_usec / 1000));
    return text;
}

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

std::string LoggableCommand(std::string_view line) {
    std::string_view rest = line;
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    size_t verbEnd = 0;
    while (verbEnd < rest.size() && !IsBlank(rest[verbEnd])) ++verbEnd;
    const std::string_view verb = rest.substr(0, verbEnd);
    // Setting bit 0x20 folds ASCII capitals to small letters, so "Auth" and "AUTH" match as well.
    const bool isAuth = verb.size() == 4 && (verb[0] | 0x20) == 'a' && (verb[1] | 0x20) == 'u' &&
                        (verb[2] | 0x20) == 't' && (verb[3] | 0x20) == 'h';
    if (!isAuth) return std::string(line);

    rest.remove_prefix(verbEnd);
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    size_t mechanismEnd = 0;
    while (mechanismEnd < rest.size() && !IsBlank(rest[mechanismEnd])) ++mechanismEnd;
    std::string out = "AUTH";
    if (mechanismEnd > 0) {
        out += ' ';
        out += rest.substr(0, mechanismEnd);
    }
    rest.remove_prefix(mechanismEnd);
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    // "auth  plain xyz" becomes "AUTH plain ***", while "AUTH LOGIN" alone gets no stars.
    if (!rest.empty()) out += " ***";
    return out;
}

void EventLog::Event(ISmtpUser* user, std::string_view event, std::string_view details) {
    if (quiet_) return;
    std::string client = "-";
    if (user != nullptr) {
        Bstr hostname;
        if (SUCCEEDED(user->get_Hostname(hostname.put())) && hostname.length() > 0) {
            client = Printable(hostname.utf8());
        }
    }
    std::string line = IsoTimeNow() + " " + client + " " + std::string(event);
    if (!details.empty()) {
        line += ' ';
        line += details;
    }
    Write(std::move(line));
}

void EventLog::Note(std::string_view line) {
    Write(std::string(line));
}

void EventLog::Write(std::string line) {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out_);
    // Without the flush, a pipe or file would get the line only when the buffer fills.
    std::fflush(out_);
}

}  // namespace ovt::host
