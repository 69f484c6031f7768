/*
 * Queues outgoing bytes as chunks and advances an index past those sent, so removing one shifts no
 * entries. A sender passes Gather's ranges to the network, then reports the accepted count through
 * Consume.
 */
#include "net/send_queue.h"

#include <cstring>

namespace ovt::net {

void SendQueue::Push(const char* bytes, int32_t count) {
    if (count < 0) count = 0;
    // Erasing only past both limits keeps the shifting rare: head_ 33 of 60 entries qualifies, 33
    // of 70 does not.
    if (head_ > 32 && head_ * 2 > chunks_.size()) {
        chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    Chunk& chunk = chunks_.emplace_back();
    chunk.length = count;
    chunk.sent = 0;
    char* into = chunk.inline_bytes;
    if (count > kInlineBytes) {
        chunk.block.reset(new char[count]);
        into = chunk.block.get();
        blockBytes_ += static_cast<size_t>(count);
    }
    if (count > 0) std::memcpy(into, bytes, static_cast<size_t>(count));
    bytes_ += static_cast<size_t>(count);
}

void SendQueue::ConsumeFront(int32_t count) {
    Chunk& c = chunks_[head_];
    c.sent += count;
    bytes_ -= static_cast<size_t>(count);
    if (c.sent < c.length) return;
    // The block is freed now, though its entry stays until a later Push or Clear.
    if (c.block) blockBytes_ -= static_cast<size_t>(c.length);
    c.block.reset();
    if (++head_ == chunks_.size()) Clear();
}

size_t SendQueue::Gather(ByteRange* out, size_t max) const {
    size_t n = 0;
    for (size_t i = head_; i < chunks_.size() && n < max; ++i) {
        const Chunk& c = chunks_[i];
        if (c.length == c.sent) continue;
        // Points into the queue, so the ranges must be used before it changes.
        out[n].bytes = c.bytes() + c.sent;
        out[n].size = static_cast<size_t>(c.length - c.sent);
        ++n;
    }
    return n;
}

void SendQueue::Consume(size_t count) {
    while (count > 0 && !empty()) {
        const size_t front = static_cast<size_t>(front_size());
        const size_t take = count < front ? count : front;
        // An empty chunk gives take 0 but is still removed: with chunks of 10, 0 and 5,
        // Consume(12) leaves 3 bytes.
        ConsumeFront(static_cast<int32_t>(take));
        count -= take;
    }
    // Chunks of length 0 at the front leave with what went before them.
    while (!empty() && front_size() == 0) ConsumeFront(0);
}

}  // namespace ovt::net
