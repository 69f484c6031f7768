// The commit worker's thread: take what is queued, commit it as one group,
// hand the group's results to the loop (one post while results wait).
#include "storage/commit_worker.h"

#include <utility>

namespace ovt::host {

CommitWorker::CommitWorker(MailStorage& storage, Done done)
    : storage_(storage), done_(std::move(done)), loop_(ovt::MessageLoopRef::Current()) {
    if (loop_) thread_ = std::thread([this] { Run(); });
}

CommitWorker::~CommitWorker() {
    *alive_ = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

CommitEntry CommitWorker::TakeEntry() {
    if (spare_.empty()) return CommitEntry{};
    CommitEntry entry = std::move(spare_.back());
    spare_.pop_back();
    entry.ok = false;
    entry.error.clear();
    return entry;
}

void CommitWorker::Submit(CommitEntry entry) {
    bool wasIdle = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        wasIdle = queue_.empty();
        queue_.push_back(std::move(entry));
    }
    // A busy worker looks at the queue again by itself.
    if (wasIdle) wake_.notify_one();
}

void CommitWorker::Run() {
    std::vector<CommitEntry> group;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, with nothing left
            group.swap(queue_);
        }
        storage_.CommitGroup(group);
        bool post = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            post = results_.empty();
            for (CommitEntry& entry : group) results_.push_back(std::move(entry));
        }
        group.clear();
        // One delivery takes every result that waits by then.
        if (post) {
            loop_.Post([this, alive = std::weak_ptr<bool>(alive_)] {
                const std::shared_ptr<bool> still = alive.lock();
                if (still && *still) Deliver();
            });
        }
    }
}

void CommitWorker::Deliver() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        delivered_.swap(results_);
    }
    done_(delivered_);
    for (CommitEntry& entry : delivered_) spare_.push_back(std::move(entry));
    delivered_.clear();
}

}  // namespace ovt::host
