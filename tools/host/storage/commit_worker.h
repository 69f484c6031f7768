// The final step of accepted messages on a thread of its own, so that no
// disk flush runs on a loop that serves clients. Messages handed in while the
// worker is busy are committed together when it looks again (one directory
// flush for the group), and the results go back to the loop that made the
// worker. Entries are kept and handed out again, so that a message costs
// no allocation of its own here once the first ones have passed.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ovtSmtpSrv.h"
#include "storage/mail_storage.h"

namespace ovt::host {

class CommitWorker {
  public:
    // `done` runs on the loop of the thread that makes the worker, with the
    // entries committed since it last ran; never after the worker is gone.
    using Done = std::function<void(std::vector<CommitEntry>& entries)>;
    CommitWorker(MailStorage& storage, Done done);
    // Commits what is queued, then ends the thread; results not yet handed
    // to the loop are dropped (their files are stored or removed already).
    ~CommitWorker();
    CommitWorker(const CommitWorker&) = delete;
    CommitWorker& operator=(const CommitWorker&) = delete;

    // Whether the worker runs (it needs the loop of the thread that made it).
    bool running() const { return thread_.joinable(); }
    // On the loop's thread: an entry to fill (one handed back before, or new).
    CommitEntry TakeEntry();
    // On the loop's thread: queues a filled entry.
    void Submit(CommitEntry entry);

  private:
    void Run();
    // On the loop's thread: hands the results to `done` and keeps the entries.
    void Deliver();

    MailStorage& storage_;
    Done done_;
    ovt::MessageLoopRef loop_;
    // Posted deliveries check it on the loop's thread, which destroys the worker.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<CommitEntry> queue_;    // handed in, under the mutex
    std::vector<CommitEntry> results_;  // committed, under the mutex
    bool stopping_ = false;
    std::vector<CommitEntry> delivered_;  // the loop's: being handed to `done`
    std::vector<CommitEntry> spare_;      // the loop's: entries to hand out again
    std::thread thread_;
};

}  // namespace ovt::host
