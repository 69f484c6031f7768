#include "platform/loop/remote_posts.h"

#include <utility>

namespace ovt::platform {

bool RemotePosts::Post(Work work) {
    bool first = false;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (closed_) return false;
        first = posted_.empty();
        posted_.push_back(std::move(work));
    }
    // One wake-up per batch: the loop takes everything that is queued when
    // it looks. The caller's reference keeps the descriptor open.
    if (first) wake_.Signal();
    return true;
}

void RemotePosts::TakeInto(std::vector<Work>& out) {
    // Cleared before the batch is taken: a Post after this either lands in
    // the batch or finds the list empty and signals again, never neither.
    wake_.Clear();
    const std::lock_guard<std::mutex> hold(lock_);
    for (Work& work : posted_) out.push_back(std::move(work));
    posted_.clear();
}

std::vector<RemotePosts::Work> RemotePosts::Close() {
    const std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
    return std::exchange(posted_, {});
}

}  // namespace ovt::platform
