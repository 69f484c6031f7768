// The hand-off the program was started with: a command, a web hook or a
// downstream server, made once and shared by the threads' sinks.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "handoff/exec_target.h"
#include "handoff/forward_session.h"
#include "handoff/handoff_options.h"
#include "handoff/webhook_target.h"

namespace ovt::host {

class HandoffTargets {
  public:
    // False with a message when a target cannot be made (a secret file
    // others may read, ...). `heloName` is what the program says to a
    // downstream server.
    static bool Make(const HandoffOptions& options, const std::string& heloName,
                     HandoffTargets* out, std::string* error);

    bool any() const { return exec_ || webhook_ || forward_; }
    // The message is handed on at its end (a command or a web hook).
    bool atEnd() const { return exec_ || webhook_; }
    bool forwarding() const { return forward_.has_value(); }

    // A command's or a web hook's verdict on a message, through `done` on a
    // thread of the target's.
    void Submit(HandoffMessage message, HandoffDone done);
    // A downstream session for one client session.
    std::unique_ptr<ForwardSession> OpenForward(bool frontLmtp) const;
    // Waits for the downstream sessions' last QUIT (at the program's end).
    void WaitForForwards() const;
    // For the start line: "exec /usr/bin/x", "forward lmtp://...", "webhook https://...".
    std::string Describe() const { return description_; }

  private:
    std::unique_ptr<ExecTarget> exec_;
    std::unique_ptr<WebhookTarget> webhook_;
    std::optional<ForwardSettings> forward_;
    std::shared_ptr<ForwardThreads> forwardThreads_ = std::make_shared<ForwardThreads>();
    std::string description_;
};

}  // namespace ovt::host
