// The indexer's thread.
#include "capture/index/indexer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "capture/api/message_json.h"
#include "capture/http/event_hub.h"
#include "capture/index/sqlite_db.h"
#include "capture/metrics/smtp_metrics.h"

namespace ovt::host::capture {
namespace {

// Rows written in one transaction at most.
constexpr size_t kBatch = 500;

}  // namespace

Indexer::Indexer(MessageIndex& index, const MessageFiles& files, int64_t keep, EventHub& events,
                 SmtpMetrics& metrics, Note note)
    : index_(index),
      files_(files),
      keep_(keep),
      events_(events),
      metrics_(metrics),
      note_(std::move(note)) {}

Indexer::~Indexer() {
    Stop();
}

void Indexer::Start() {
    thread_ = std::thread([this] { Run(); });
}

void Indexer::Stop() {
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Indexer::Enqueue(IndexJob job) {
    {
        std::lock_guard lock(lock_);
        if (queue_.size() >= kMaxQueued) {
            dropped_ = true;
            return;
        }
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void Indexer::Run() {
    try {
        Catchup(true);
    } catch (const SqliteError& e) {
        note_(std::string("index: cannot bring the index up to the files: ") + e.what());
    }
    while (true) {
        std::vector<IndexJob> jobs;
        bool rescan = false;
        {
            std::unique_lock lock(lock_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty() || dropped_; });
            if (stopping_) return;
            const size_t n = std::min(queue_.size(), kBatch);
            jobs.assign(std::make_move_iterator(queue_.begin()),
                        std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
            rescan = queue_.empty() && std::exchange(dropped_, false);
        }
        try {
            IndexBatch(jobs);
            if (rescan) Catchup(false);
        } catch (const SqliteError& e) {
            note_(std::string("index: ") + e.what());
        }
    }
}

void Indexer::Catchup(bool atStart) {
    const std::vector<std::string> onDisk = files_.List();
    const std::vector<std::string> known = index_.Files();
    const std::set<std::string> knownSet(known.begin(), known.end());
    const std::set<std::string> diskSet(onDisk.begin(), onDisk.end());
    std::vector<std::string> gone;
    for (const std::string& f : known) {
        if (diskSet.count(f) == 0 && files_.Resolve(f).empty()) gone.push_back(f);
    }
    index_.ForgetFiles(gone);
    std::vector<IndexJob> missing;
    for (const std::string& f : onDisk) {
        if (knownSet.count(f) != 0) continue;
        IndexJob job;
        job.path = files_.root() + "/" + f;
        job.envelope = EnvelopeFromFile(job.path);
        missing.push_back(std::move(job));
    }
    // The oldest first, so that --keep removes the right ones.
    std::sort(missing.begin(), missing.end(),
              [](const IndexJob& a, const IndexJob& b) { return a.path < b.path; });
    for (size_t at = 0; at < missing.size(); at += kBatch) {
        std::vector<IndexJob> part(
            std::make_move_iterator(missing.begin() + static_cast<std::ptrdiff_t>(at)),
            std::make_move_iterator(missing.begin() + static_cast<std::ptrdiff_t>(
                                                          std::min(missing.size(), at + kBatch))));
        IndexBatch(part);
        std::lock_guard lock(lock_);
        if (stopping_) return;
    }
    if (!gone.empty() || (!missing.empty() && !atStart)) events_.Publish("reload", "{}");
    int64_t total = 0;
    int64_t unread = 0;
    index_.Counts(&total, &unread);
    if (atStart || !missing.empty() || !gone.empty()) {
        note_("index: " + std::to_string(total) + " messages (" + std::to_string(missing.size()) +
              " added from the files, " + std::to_string(gone.size()) + " gone) in " +
              index_.path());
    }
}

void Indexer::IndexBatch(std::vector<IndexJob>& jobs) {
    std::vector<NewMessage> entries;
    entries.reserve(jobs.size());
    for (IndexJob& job : jobs) {
        struct stat st {};
        if (stat(job.path.c_str(), &st) != 0) continue;  // removed already
        const std::optional<ParsedMessage> parsed = ParseMessageFile(job.path);
        if (!parsed) continue;
        const std::string relative = files_.Relative(job.path);
        const int64_t mtime =
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
        entries.push_back(MakeEntry(
            MessageFiles::IdFor(relative), relative, MessageFiles::ReceivedFor(relative, mtime),
            job.size > 0 ? job.size : static_cast<int64_t>(st.st_size), job.envelope, *parsed));
    }
    index_.Insert(entries);
    for (const NewMessage& m : entries) {
        events_.Publish("new", SummaryJson(m.row).dump(-1, ' ', false,
                                                       nlohmann::json::error_handler_t::replace));
    }
    PruneAndPublish();
}

void Indexer::PruneAndPublish() {
    if (keep_ <= 0) return;
    RemoveFiles(index_.Prune(keep_));
}

void Indexer::RemoveFiles(const std::vector<std::pair<std::string, std::string>>& removed) {
    if (removed.empty()) return;
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& [id, file] : removed) {
        const std::string path = files_.Resolve(file);
        if (!path.empty()) unlink(path.c_str());
        ids.push_back(id);
    }
    metrics_.Deleted(removed.size());
    events_.Publish("delete", nlohmann::json{{"IDs", ids}}.dump());
}

}  // namespace ovt::host::capture
