// The Prometheus exposition of the SMTP counters.
#include "capture/metrics/smtp_metrics.h"

#include <cstring>

namespace ovt::host::capture {
namespace {

// Indexed by the same stage number as refused_, so the order must follow the values of FailStage
// and the length must equal kStages.
constexpr const char* kStageNames[] = {"connect", "mail", "rcpt", "data", "auth"};

template <typename H, typename B>
void Observe(H& histogram, const B& bounds, double value) {
    // Finds the first bound that is not below the value, as a bound includes its own value: a size
    // of 4096 goes to bucket 1, 4097 to bucket 2, and anything above the last bound to the extra
    // bucket at the end.
    size_t i = 0;
    while (i < bounds.size() && value > bounds[i]) ++i;
    histogram.buckets[i].fetch_add(1, std::memory_order_relaxed);
    histogram.count.fetch_add(1, std::memory_order_relaxed);
    double sum = histogram.sum.load(std::memory_order_relaxed);
    // A failed exchange loads the current sum into `sum`, so the next round adds to the fresh
    // number and no other thread's addition is lost.
    while (!histogram.sum.compare_exchange_weak(sum, sum + value, std::memory_order_relaxed)) {
    }
}

// 17 significant digits bring back the same double when read. The bounds pass through here too, so
// 0.1 is labelled 0.10000000000000001, and another format would rename the series.
std::string Number(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

template <typename H, typename B>
void WriteHistogram(std::string& out, const char* name, const char* help, const H& histogram,
                    const B& bounds) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " histogram\n";
    // Observe counts a value in one bucket only, while Prometheus wants each bucket to include the
    // smaller ones: stored counts of 2, 1, 0 are written as 2, 3, 3.
    uint64_t cumulative = 0;
    for (size_t i = 0; i <= bounds.size(); ++i) {
        cumulative += histogram.buckets[i].load(std::memory_order_relaxed);
        out += std::string(name) + "_bucket{le=\"" +
               (i < bounds.size() ? Number(bounds[i]) : "+Inf") + "\"} " +
               std::to_string(cumulative) + "\n";
    }
    out += std::string(name) + "_sum " + Number(histogram.sum.load(std::memory_order_relaxed)) +
           "\n" + name + "_count " +
           std::to_string(histogram.count.load(std::memory_order_relaxed)) + "\n";
}

void WriteCounter(std::string& out, const char* name, const char* help, uint64_t value) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " counter\n" + name +
           " " + std::to_string(value) + "\n";
}

}  // namespace

// Finds the reason by its text, not its pointer, and leaves one that is not in kReasons uncounted.
// The stage is not checked, so it must be below kStages.
void SmtpMetrics::Refused(FailStage stage, const char* reason) {
    size_t r = 0;
    while (r < kReasonCount && std::strcmp(kReasons[r], reason) != 0) ++r;
    if (r == kReasonCount) return;
    // The table is flat, a row of reasons per stage: stage 2 with "storage" (2) is 2 * 5 + 2 = 12.
    // Text() reads it with the same formula.
    refused_[static_cast<size_t>(stage) * kReasonCount + r].fetch_add(1, std::memory_order_relaxed);
}

uint64_t SmtpMetrics::refused() const {
    uint64_t total = 0;
    for (const auto& n : refused_) total += n.load(std::memory_order_relaxed);
    return total;
}

void SmtpMetrics::Accepted(int64_t bytes, double mailToReplySeconds) {
    accepted_.fetch_add(1, std::memory_order_relaxed);
    // `bytes` must not be negative, as the cast would turn it into a huge count.
    bytes_.fetch_add(static_cast<uint64_t>(bytes), std::memory_order_relaxed);
    Observe(sizes_, kSizeBounds, static_cast<double>(bytes));
    // A negative time means that none was measured: the message still counts in the totals and
    // sizes, so the time histogram may hold fewer entries.
    if (mailToReplySeconds >= 0) Observe(times_, kTimeBounds, mailToReplySeconds);
}

// Each atomic is read by itself, so the numbers are no snapshot of one moment while SMTP threads
// are adding.
std::string SmtpMetrics::Text(const std::string& extra) const {
    std::string out;
    WriteCounter(out, "ovt_smtp_sessions_total", "SMTP sessions connected.",
                 sessions_.load(std::memory_order_relaxed));
    WriteCounter(out, "ovt_smtp_tls_sessions_total", "SMTP sessions that ended over TLS.",
                 tlsSessions_.load(std::memory_order_relaxed));
    WriteCounter(out, "ovt_smtp_messages_accepted_total", "Messages accepted and stored.",
                 accepted());
    WriteCounter(out, "ovt_smtp_accepted_bytes_total", "Bytes of the accepted messages.",
                 acceptedBytes());
    out +=
        "# HELP ovt_smtp_refused_total Steps refused, by step and reason.\n"
        "# TYPE ovt_smtp_refused_total counter\n";
    for (size_t st = 0; st < kStages; ++st) {
        for (size_t r = 0; r < kReasonCount; ++r) {
            const uint64_t n = refused_[st * kReasonCount + r].load(std::memory_order_relaxed);
            // A pair of step and reason gets its line with its first refusal; until then only the
            // HELP and TYPE lines stand here.
            if (n == 0) continue;
            out += std::string("ovt_smtp_refused_total{step=\"") + kStageNames[st] +
                   "\",reason=\"" + kReasons[r] + "\"} " + std::to_string(n) + "\n";
        }
    }
    out +=
        "# HELP ovt_smtp_auth_total AUTH checks by outcome.\n"
        "# TYPE ovt_smtp_auth_total counter\n"
        "ovt_smtp_auth_total{outcome=\"success\"} " +
        std::to_string(authSuccesses_.load(std::memory_order_relaxed)) +
        "\n"
        "ovt_smtp_auth_total{outcome=\"failure\"} " +
        std::to_string(authFailures_.load(std::memory_order_relaxed)) + "\n";
    WriteHistogram(out, "ovt_smtp_message_size_bytes", "Sizes of the accepted messages.", sizes_,
                   kSizeBounds);
    WriteHistogram(out, "ovt_smtp_mail_to_reply_seconds",
                   "Time from MAIL FROM to the 250 after the data.", times_, kTimeBounds);
    WriteCounter(out, "ovt_capture_messages_deleted_total",
                 "Messages removed from the index (--keep and the API).", deleted());
    // `extra` is appended as it is, so it must be complete lines of the same format.
    return out + extra;
}

}  // namespace ovt::host::capture
