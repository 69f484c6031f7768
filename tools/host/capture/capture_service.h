// The capture mode as the program runs it: the failure rules, the SMTP
// counters, and with --http or --keep the index, its indexer thread and the
// HTTP server. The event sinks of every SMTP thread call it through
// CaptureHooks.
#pragma once

#include <memory>
#include <string>

#include "capture/capture_hooks.h"
#include "capture/fail/fail_rules.h"
#include "capture/metrics/smtp_metrics.h"
#include "logs/event_log.h"
#include "options/host_options.h"

namespace ovt::host::capture {

class CaptureService final : public CaptureHooks {
  public:
    // Whether the options ask for anything of it.
    static bool Wanted(const HostOptions& options);
    // Makes and starts it. With --tls-self-signed it makes the certificate
    // and points `options` at its files. Null with the reason in `error`.
    static std::unique_ptr<CaptureService> Start(HostOptions& options, EventLog& log,
                                                 std::string* error);
    ~CaptureService() override;

    void SessionStarted() override { metrics_.SessionStarted(); }
    void SessionEnded(bool tls) override { metrics_.SessionEnded(tls); }
    std::string InjectedFailure(FailStage stage, std::string_view subject,
                                std::span<const std::string> more) override {
        return fail_.Check(stage, subject, more);
    }
    void AuthChecked(bool ok) override { metrics_.AuthChecked(ok); }
    void Refused(FailStage stage, const char* reason) override { metrics_.Refused(stage, reason); }
    void Accepted(const AcceptedMessage& message) override;

  private:
    struct Parts;
    explicit CaptureService(EventLog& log);
    EventLog& log_;
    SmtpMetrics metrics_;
    FailInjector fail_;
    std::unique_ptr<Parts> parts_;
};

}  // namespace ovt::host::capture
