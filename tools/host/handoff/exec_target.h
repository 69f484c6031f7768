// --exec: each message goes to a new process on its standard input, with
// LF line ends, the envelope in its environment; the process's exit status
// is the client's answer. No shell is involved unless the command is one.
#pragma once

#include <string>
#include <vector>

#include "handoff/handoff.h"
#include "handoff/job_pool.h"

namespace ovt::host {

struct ExecSettings {
    std::vector<std::string> argv;  // the program (found on PATH) and its arguments
    int timeoutMs = 60000;          // then the process group is killed: 451
    int maxAtOnce = 4;              // further messages wait for a place
};

// The environment a command gets: PATH, and the message's envelope and
// client as SENDER, RECIPIENT (with one recipient), RECIPIENTS (separated by
// spaces), CLIENT_ADDRESS, CLIENT_PORT, CLIENT_HELO, SESSION_ID, MESSAGE_ID,
// SASL_USERNAME, TLS_PROTOCOL and TLS_CIPHER (empty when not over TLS).
std::vector<std::string> ExecEnvironment(const HandoffMessage& message);

// What a finished command means for the client: 0 → 250; EX_TEMPFAIL (75),
// a signal or the time-out → 451; anything else → 550 with the first line
// the command printed (without control bytes) as the text.
HandoffVerdict ExecVerdict(int waitStatus, bool timedOut, const std::string& output);

class ExecTarget {
  public:
    explicit ExecTarget(ExecSettings settings);

    void Submit(HandoffMessage message, HandoffDone done);

  private:
    HandoffVerdict Run(const HandoffMessage& message);

    ExecSettings settings_;
    JobPool pool_;
};

}  // namespace ovt::host
