// What the signals ask of ovt-smtpd, for the loop of every thread to see.
//
// SIGTERM and SIGINT ask for a draining stop: no new clients, transactions
// in progress get --drain-timeout to finish, the other sessions are told
// 421. A second one stops at once. SIGHUP asks for the users file and the
// TLS certificate and key to be read again. The signals are handled on
// the main thread (the program's other server threads block them, and a
// signal that lands on a thread of a library is sent on): its handler sets
// the flags and wakes its loop; the other threads look at the flags between
// rounds.
#pragma once

#include <atomic>
#include <cstdint>

namespace ovt::host {

struct ServiceRequests {
    std::atomic<bool> stopNow{false};  // also set when a thread could not start
    std::atomic<bool> drain{false};
    std::atomic<bool> reload{false};  // for the main thread
    // Counted up by the main thread once it has read the TLS files again:
    // the other threads then reload their servers' identity too.
    std::atomic<uint64_t> tlsGeneration{0};
};

ServiceRequests& Requests();

// Installs the handlers of SIGINT, SIGTERM and SIGHUP for the calling
// thread's loop, and ignores SIGPIPE and SIGXFSZ.
void InstallServiceSignals();

// Blocks (or unblocks) the three signals in the calling thread, so that
// threads started meanwhile leave them to the main thread.
void BlockServiceSignals(bool block);

}  // namespace ovt::host
