// The ring of live events.
#include "capture/http/event_hub.h"

namespace ovt::host::capture {

void EventHub::Publish(std::string type, std::string data) {
    {
        std::lock_guard lock(lock_);
        events_.push_back({++last_, std::move(type), std::move(data)});
        if (events_.size() > kKept) events_.pop_front();
    }
    changed_.notify_all();
}

std::vector<LiveEvent> EventHub::WaitAfter(uint64_t& after, std::chrono::milliseconds wait) {
    std::unique_lock lock(lock_);
    changed_.wait_for(lock, wait, [&] { return closed_ || last_ > after; });
    std::vector<LiveEvent> out;
    if (closed_ || last_ <= after) return out;
    if (events_.empty() || events_.front().sequence > after + 1) {
        // Missed some: the page loads the list again.
        out.push_back({last_, "reload", "{}"});
    } else {
        for (const LiveEvent& e : events_) {
            if (e.sequence > after) out.push_back(e);
        }
    }
    after = last_;
    return out;
}

uint64_t EventHub::Last() const {
    std::lock_guard lock(lock_);
    return last_;
}

void EventHub::Close() {
    {
        std::lock_guard lock(lock_);
        closed_ = true;
    }
    changed_.notify_all();
}

bool EventHub::closed() const {
    std::lock_guard lock(lock_);
    return closed_;
}

bool EventHub::TryOpenStream(int limit) {
    std::lock_guard lock(lock_);
    if (closed_ || streams_ >= limit) return false;
    ++streams_;
    return true;
}

void EventHub::CloseStream() {
    std::lock_guard lock(lock_);
    --streams_;
}

}  // namespace ovt::host::capture
