// The indexer's thread: at the start it brings the index up to the files
// (adds what it lacks, forgets what is gone), then indexes each message the
// SMTP side accepted, in batches, keeps the newest --keep, and publishes
// what changed. The SMTP threads only queue; when the queue is very long
// they drop the job and the thread looks at the files again once it has
// caught up, so nothing is missed and memory stays bounded.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/index/index_entry.h"
#include "capture/index/message_files.h"
#include "capture/index/message_index.h"

namespace ovt::host::capture {

class EventHub;
class SmtpMetrics;

struct IndexJob {
    std::string path;
    int64_t size = 0;
    Envelope envelope;
};

class Indexer {
  public:
    using Note = std::function<void(const std::string&)>;
    Indexer(MessageIndex& index, const MessageFiles& files, int64_t keep, EventHub& events,
            SmtpMetrics& metrics, Note note);
    ~Indexer();

    void Start();
    void Stop();
    void Enqueue(IndexJob job);

    // Removes the files of removed rows (the API's deletes use it too).
    void RemoveFiles(const std::vector<std::pair<std::string, std::string>>& removed);

  private:
    void Run();
    void Catchup(bool atStart);
    void IndexBatch(std::vector<IndexJob>& jobs);
    void PruneAndPublish();

    static constexpr size_t kMaxQueued = 50000;

    MessageIndex& index_;
    const MessageFiles& files_;
    int64_t keep_;
    EventHub& events_;
    SmtpMetrics& metrics_;
    Note note_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<IndexJob> queue_;
    bool stopping_ = false;
    bool dropped_ = false;  // jobs were dropped: look at the files again
    std::thread thread_;
};

}  // namespace ovt::host::capture
