// Counters of the SMTP side for GET /metrics, in the Prometheus text format.
// The SMTP threads only add to atomics; the HTTP thread reads them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "capture/fail/fail_rules.h"

namespace ovt::host::capture {

class SmtpMetrics {
  public:
    void SessionStarted() { sessions_.fetch_add(1, std::memory_order_relaxed); }
    void SessionEnded(bool tls) {
        if (tls) tlsSessions_.fetch_add(1, std::memory_order_relaxed);
    }
    void AuthChecked(bool ok) {
        (ok ? authSuccesses_ : authFailures_).fetch_add(1, std::memory_order_relaxed);
    }
    void Refused(FailStage stage, const char* reason);
    void Accepted(int64_t bytes, double mailToReplySeconds);
    // Messages the index removed (--keep, the API).
    void Deleted(uint64_t count) { deleted_.fetch_add(count, std::memory_order_relaxed); }

    uint64_t accepted() const { return accepted_.load(std::memory_order_relaxed); }
    uint64_t acceptedBytes() const { return bytes_.load(std::memory_order_relaxed); }
    uint64_t refused() const;
    uint64_t deleted() const { return deleted_.load(std::memory_order_relaxed); }

    // The whole exposition, with `extra` lines (the index's gauges) at the end.
    std::string Text(const std::string& extra) const;

  private:
    template <size_t N>
    struct Histogram {
        std::array<std::atomic<uint64_t>, N + 1> buckets{};  // the last one is +Inf
        std::atomic<uint64_t> count{0};
        std::atomic<double> sum{0};
    };
    static constexpr std::array<double, 8> kSizeBounds = {1024,   4096,    16384,   65536,
                                                          262144, 1048576, 4194304, 16777216};
    static constexpr std::array<double, 10> kTimeBounds = {0.001, 0.0025, 0.005, 0.01, 0.025,
                                                           0.05,  0.1,    0.25,  1,    5};
    // One counter per step and reason.
    static constexpr const char* kReasons[] = {"injected", "domain", "storage", "incomplete",
                                               "host"};
    static constexpr size_t kStages = 5;
    static constexpr size_t kReasonCount = sizeof kReasons / sizeof kReasons[0];

    std::atomic<uint64_t> sessions_{0}, tlsSessions_{0}, authSuccesses_{0}, authFailures_{0};
    std::atomic<uint64_t> accepted_{0}, bytes_{0}, deleted_{0};
    std::array<std::atomic<uint64_t>, kStages * kReasonCount> refused_{};
    Histogram<kSizeBounds.size()> sizes_;
    Histogram<kTimeBounds.size()> times_;
};

}  // namespace ovt::host::capture
