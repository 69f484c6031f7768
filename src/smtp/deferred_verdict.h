// A verdict the host answers later (ISmtpUser3::Defer, then Complete).
//
// The session waits for at most one verdict at a time. What other threads
// may touch of it is the slot: whether a verdict is pending, under its
// ticket, so that Complete from any thread learns at once whether it comes
// in time, and a second Complete finds the slot closed. The rest (what the
// command does with the verdict) stays on the loop's thread with the session.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "ovt/smtp_interfaces.h"

namespace ovt::smtp {

class Session;

// The events whose verdict may be deferred. EXPN raises VerifyAddress too.
enum class VerdictEvent : uint8_t {
    None,
    Connecting,
    MailFrom,
    MailTo,
    Authenticate,
    VerifyAddress,
    MailReceived,
};

// What the command does once the verdict has come, on the loop's thread,
// with the host's reply (Complete's, or the time-out's) in the session's
// reply slot: go on (true) or stop, as a command handler answers.
// `timedOut`: the host never answered within PendingTimeout.
using VerdictContinuation = std::function<bool(Session&, SmtpActions verdict, bool timedOut)>;

class VerdictSlot {
  public:
    // On the loop's thread: a verdict is pending from now on, under the
    // returned ticket (never 0).
    uint32_t Open() {
        const std::lock_guard<std::mutex> hold(lock_);
        if (++ticket_ == 0) ++ticket_;
        open_ = true;
        return ticket_;
    }
    // From any thread: the pending verdict's ticket, once; false when none is
    // pending.
    bool Take(uint32_t* ticket) {
        const std::lock_guard<std::mutex> hold(lock_);
        if (!open_) return false;
        open_ = false;
        *ticket = ticket_;
        return true;
    }
    // On the loop's thread: no verdict is pending any more.
    void Close() {
        const std::lock_guard<std::mutex> hold(lock_);
        open_ = false;
    }

  private:
    std::mutex lock_;
    uint32_t ticket_ = 0;
    bool open_ = false;
};

}  // namespace ovt::smtp
