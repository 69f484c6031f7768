#include "net/send_queue.h"

#include <cstring>

namespace ovt::net {

void SendQueue::Push(const char* bytes, int32_t count) {
    if (count < 0) count = 0;
    if (head_ > 32 && head_ * 2 > chunks_.size()) {
        chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    std::unique_ptr<char[]> copy(new char[count > 0 ? count : 1]);
    if (count > 0) std::memcpy(copy.get(), bytes, count);
    chunks_.push_back(Chunk{std::move(copy), count, 0});
}

void SendQueue::ConsumeFront(int32_t count) {
    Chunk& c = chunks_[head_];
    c.sent += count;
    if (c.sent < c.length) return;
    c.bytes.reset();
    if (++head_ == chunks_.size()) Clear();
}

}  // namespace ovt::net
