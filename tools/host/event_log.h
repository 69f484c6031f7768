// The program's standard output: one line per event, flushed line by line.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "ovtSmtpSrv.h"

namespace ovt::host {

class EventLog {
  public:
    EventLog(std::FILE* out, bool quiet) : out_(out), quiet_(quiet) {}

    // "<ISO time> <client address> <event> <details>"; nothing when quiet.
    void Event(ISmtpUser* user, std::string_view event, std::string_view details);
    // A line of the program's own (start, stop), printed even when quiet.
    void Note(std::string_view line);

  private:
    void Write(std::string line);

    std::FILE* out_;
    bool quiet_;
};

// A command line as it may be logged: an AUTH line with anything after the
// mechanism (an initial response carries credentials) becomes "AUTH <mechanism> ***".
std::string LoggableCommand(std::string_view line);

// Client text made safe for one log line: control bytes become \xNN.
std::string Printable(std::string_view text);

// The current UTC time as 2024-05-01T12:00:00.123Z.
std::string IsoTimeNow();

}  // namespace ovt::host
