// The program's standard output: one line per event, flushed line by line,
// as text or as one JSON object per line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

namespace ovt::host {

enum class LogFormat { Text, Json };

// Who an event line is about: the program's id of the session and the
// client's address.
struct LogSubject {
    std::string session;
    std::string client;
    std::string port;  // the client's port, empty when unknown
};

// A named value of an event ("size", "from", ...), already made printable.
struct LogField {
    std::string_view key;
    std::string value;
    bool number = false;    // `value` is a decimal integer: a JSON number
    bool jsonOnly = false;  // the text line's details say it already
    bool json = false;      // `value` is JSON text: an array or object in a JSON line
    bool omitted = false;   // not written at all
};

inline LogField NumberField(std::string_view key, int64_t value) {
    return {key, std::to_string(value), true};
}

// A field written only when its value is not empty; `json`: the value is JSON text.
inline LogField OptionalField(std::string_view key, std::string value, bool json = false) {
    const bool empty = value.empty();
    return {key, std::move(value), false, false, json, empty};
}

class EventLog {
  public:
    EventLog(std::FILE* out, bool quiet, LogFormat format)
        : out_(out), quiet_(quiet), format_(format) {}

    // Text: "<ISO time> <session> <client> <event> <details> key=value..."
    // (a "-" for an unknown session or client; the client's port is on its
    // Connecting line; a value with a blank or a quote is quoted). JSON: an
    // object with time, session, client, port (a number), event, details
    // and the fields, numbers as numbers. Nothing when quiet.
    void Event(const LogSubject* subject, std::string_view event, std::string_view details,
               std::initializer_list<LogField> fields = {});
    // Whether Event writes anything: callers build no text for it otherwise.
    bool enabled() const { return !quiet_; }
    // A line of the program's own (start, stop), printed even when quiet.
    void Note(std::string_view line);

  private:
    void Write(std::string line);

    std::FILE* out_;
    bool quiet_;
    LogFormat format_;
};

// A command line as it may be logged: an AUTH line with anything after the
// mechanism (an initial response carries credentials) becomes "AUTH <mechanism> ***".
std::string LoggableCommand(std::string_view line);

// Client text made safe for one log line, from its first `maxBytes` bytes
// (the rest is counted, not shown): control characters (C0, DEL, C1),
// bidirectional overrides and isolates, the line and paragraph separators
// (U+2028, U+2029), the replacement character U+FFFD (what the component
// hands on for a byte that is not UTF-8), bytes that are not UTF-8 and the
// backslash become \xNN or \uNNNN; other UTF-8 stays as it is.
std::string Printable(std::string_view text, size_t maxBytes = 256);

// The current UTC time as 2024-05-01T12:00:00.123Z.
std::string IsoTimeNow();

}  // namespace ovt::host
