// A fixed number of threads that take jobs in the order they came: at most
// that many run at once, the others wait. The destructor lets the running
// jobs end (a job that can take long watches `stopping()`), drops the
// waiting ones after calling their `cancel`, and joins.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ovt::host {

class JobPool {
  public:
    explicit JobPool(int threads);
    ~JobPool();
    JobPool(const JobPool&) = delete;
    JobPool& operator=(const JobPool&) = delete;

    // `cancel` runs instead of `run` for a job still waiting at the end.
    void Post(std::function<void()> run, std::function<void()> cancel);
    bool stopping() const;

  private:
    struct Job {
        std::function<void()> run;
        std::function<void()> cancel;
    };
    void Work();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace ovt::host
