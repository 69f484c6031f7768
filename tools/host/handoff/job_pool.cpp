/*
 * One mutex guards the queue and the stop flag. Post queues a job and wakes one thread; Work takes
 * it under the lock but runs it outside, so a job may itself call Post or stopping().
 */
#include "handoff/job_pool.h"

namespace ovt::host {

JobPool::JobPool(int threads) {
    if (threads < 1) threads = 1;
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

JobPool::~JobPool() {
    std::deque<Job> left;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Emptying the queue in the same locked step as the flag leaves Work nothing more to
        // start.
        left.swap(jobs_);
    }
    wake_.notify_all();
    for (Job& job : left) {
        if (job.cancel) job.cancel();
    }
    for (std::thread& t : threads_) t.join();
}

void JobPool::Post(std::function<void()> run, std::function<void()> cancel) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            jobs_.push_back({std::move(run), std::move(cancel)});
            wake_.notify_one();
            return;
        }
    }
    // Called without the lock, so that `cancel` may use the pool.
    if (cancel) cancel();
}

bool JobPool::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void JobPool::Work() {
    while (true) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Awake with an empty queue can only mean stopping.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job.run();
    }
}

}  // namespace ovt::host
