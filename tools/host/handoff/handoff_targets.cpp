/*
 * Builds the configured targets from the options and routes messages to them. Make fills the
 * object first; after that Submit serves a command or web hook with one whole message, while
 * OpenForward gives a downstream session of its own to each caller. The forward sessions share one
 * ForwardThreads object, which is what WaitForForwards waits on.
 */
#include "handoff/handoff_targets.h"

namespace ovt::host {

// On failure `out` may be partly filled. It does not check that one target at most is set: that is
// CheckHandoffOptions' rule, and with several the last description would win.
bool HandoffTargets::Make(const HandoffOptions& o, const std::string& heloName, HandoffTargets* out,
                          std::string* error) {
    if (!o.execArgv.empty()) {
        // The options count in seconds, the target in milliseconds: 60 becomes 60000.
        out->exec_ = std::make_unique<ExecTarget>(
            ExecSettings{o.execArgv, o.execTimeoutSeconds * 1000, o.execMax});
        out->description_ = "exec " + o.execArgv.front();
    }
    if (!o.webhookUrl.empty()) {
        WebhookSettings settings;
        settings.url = o.webhookUrl;
        settings.timeoutMs = o.webhookTimeoutSeconds * 1000;
        if (!o.webhookSecretFile.empty() &&
            !ReadSecretFile(o.webhookSecretFile, &settings.secret, error)) {
            *error = "--webhook-secret: " + *error;
            return false;
        }
        out->webhook_ = std::make_unique<WebhookTarget>(std::move(settings));
        out->description_ = "webhook " + o.webhookUrl;
    }
    if (!o.forwardUrl.empty()) {
        ForwardSettings settings;
        if (!ParseDownstreamUrl(o.forwardUrl, &settings.downstream.address, error)) {
            *error = "--forward: " + *error;
            return false;
        }
        settings.downstream.heloName = heloName;
        settings.downstream.startTls = o.forwardTls;
        settings.downstream.caFile = o.forwardCaFile;
        settings.downstream.replyTimeout = std::chrono::seconds(o.forwardTimeoutSeconds);
        out->forward_ = std::move(settings);
        out->description_ = "forward " + o.forwardUrl + (o.forwardTls ? " (STARTTLS)" : "");
    }
    return true;
}

void HandoffTargets::Submit(HandoffMessage message, HandoffDone done) {
    if (exec_) {
        exec_->Submit(std::move(message), std::move(done));
    } else if (webhook_) {
        webhook_->Submit(std::move(message), std::move(done));
    } else {
        // Reached also when only forwarding is set up, as that goes through OpenForward.
        done({"451 4.3.0 the message has nowhere to go, try again later", {}});
    }
}

std::unique_ptr<ForwardSession> HandoffTargets::OpenForward(bool frontLmtp) const {
    if (!forward_) return nullptr;
    // A copy, so that `frontLmtp` can differ per session while the shared settings stay unchanged.
    ForwardSettings settings = *forward_;
    settings.frontLmtp = frontLmtp;
    return std::make_unique<ForwardSession>(settings, forwardThreads_);
}

void HandoffTargets::WaitForForwards() const {
    forwardThreads_->WaitAll();
}

}  // namespace ovt::host
