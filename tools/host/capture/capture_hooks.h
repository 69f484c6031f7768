// What the program's event sink tells the capture mode, and asks it: the
// sink calls these on the SMTP threads, so each returns at once (a message
// to index is queued for the indexer's thread; counters are atomics).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/fail/fail_rules.h"

namespace ovt::host::capture {

struct AcceptedMessage {
    std::string_view path;  // where the storage put it
    std::string_view name;  // the storage's unique name for it
    int64_t size = 0;       // bytes in the file
    size_t headBytes = 0;   // the program's envelope lines at the file's start
    std::string_view sender;
    std::span<const std::string> recipients;
    std::string_view authUser;       // empty when the client did not authenticate
    double mailToReplySeconds = -1;  // from MAIL FROM to the 250; negative: unknown
};

class CaptureHooks {
  public:
    virtual ~CaptureHooks() = default;
    virtual void SessionStarted() = 0;
    virtual void SessionEnded(bool tls) = 0;
    // The reply a --fail rule gives at this step instead of the normal one;
    // empty when none fires.
    virtual std::string InjectedFailure(FailStage stage, std::string_view subject,
                                        std::span<const std::string> more = {}) = 0;
    virtual void AuthChecked(bool ok) = 0;
    // A step refused: `reason` is a short word for the metrics ("injected",
    // "domain", "storage", "incomplete", "host").
    virtual void Refused(FailStage stage, const char* reason) = 0;
    virtual void Accepted(const AcceptedMessage& message) = 0;
};

}  // namespace ovt::host::capture
