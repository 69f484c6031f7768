// Live updates for GET /api/v1/events (server-sent events): the indexer and
// the API publish, each open stream waits for what came after the last
// event it sent. The newest events are kept in a ring; a stream that fell
// further behind is told to load the list again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace ovt::host::capture {

struct LiveEvent {
    uint64_t sequence = 0;
    std::string type;  // "new", "update", "delete", "reload"
    std::string data;  // JSON
};

class EventHub {
  public:
    void Publish(std::string type, std::string data);
    // The events after `after`, waiting up to `wait` for one; empty on time-out
    // or once closed. Sets `after` to the last one given.
    std::vector<LiveEvent> WaitAfter(uint64_t& after, std::chrono::milliseconds wait);
    uint64_t Last() const;
    // Wakes every stream for the end.
    void Close();
    bool closed() const;

    // Open streams are counted, and held to a limit, since each holds a thread.
    bool TryOpenStream(int limit);
    void CloseStream();

  private:
    static constexpr size_t kKept = 1000;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<LiveEvent> events_;
    uint64_t last_ = 0;
    bool closed_ = false;
    int streams_ = 0;
};

}  // namespace ovt::host::capture
