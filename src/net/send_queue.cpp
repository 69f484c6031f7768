/*
 * Holds copies of outgoing bytes and hands them to the sender in the order they came. Push fills
 * the last entry's free room before it adds an entry, Gather lists the unsent ranges without
 * changing the queue, and Consume or ConsumeFront then records what went out. The ranges point
 * into the entries, so use them before the next push or consume: a growing vector moves inline
 * bytes.
 */
#include "net/send_queue.h"

#include <cstring>

namespace ovt::net {

void SendQueue::Push(const char* bytes, int32_t count) {
    if (count <= 0) {
        if (empty()) chunks_.emplace_back();
        return;
    }
    size_t left = static_cast<size_t>(count);
    if (!empty()) {
        Chunk& last = chunks_.back();
        const size_t room = last.capacity - last.length;
        const size_t take = left < room ? left : room;
        if (take > 0) {
            std::memcpy(last.data() + last.length, bytes, take);
            last.length += static_cast<uint32_t>(take);
            bytes += take;
            left -= take;
        }
    }
    if (left > 0) {
        // Dropping entries shifts the rest, so it waits until over 32 are gone and they are more
        // than half: with head_ at 33, 65 entries are compacted and 66 are not.
        if (head_ > 32 && head_ * 2 > chunks_.size()) {
            chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        if (bytes_ == 0 && left <= kInlineBytes) {
            Chunk& chunk = chunks_.emplace_back();
            std::memcpy(chunk.inline_bytes, bytes, left);
            chunk.capacity = kInlineBytes;
            chunk.length = static_cast<uint32_t>(left);
        } else {
            // With 1000 bytes free in the last block, a 5000-byte reply leaves 4000 for here: they
            // get a 4096-byte block with 96 free.
            const uint32_t capacity =
                left > kBlockBytes ? static_cast<uint32_t>(left) : kBlockBytes;
            std::unique_ptr<char[]> block(new char[capacity]);
            std::memcpy(block.get(), bytes, left);
            Chunk& chunk = chunks_.emplace_back();
            chunk.block = std::move(block);
            chunk.capacity = capacity;
            chunk.length = static_cast<uint32_t>(left);
            blockBytes_ += capacity;
        }
    }
    bytes_ += static_cast<size_t>(count);
}

void SendQueue::ConsumeFront(int32_t count) {
    // The queue must not be empty and count must not exceed front_size(), or the unsigned bytes_
    // could wrap.
    Chunk& c = chunks_[head_];
    c.sent += static_cast<uint32_t>(count);
    bytes_ -= static_cast<size_t>(count);
    if (c.sent < c.length) return;
    if (c.block) {
        blockBytes_ -= c.capacity;
        c.block.reset();
    }
    c.capacity = 0;
    if (++head_ == chunks_.size()) Clear();
}

size_t SendQueue::Gather(ByteRange* out, size_t max) const {
    size_t n = 0;
    for (size_t i = head_; i < chunks_.size() && n < max; ++i) {
        const Chunk& c = chunks_[i];
        if (c.length == c.sent) continue;
        out[n].bytes = c.data() + c.sent;
        out[n].size = static_cast<size_t>(c.length - c.sent);
        ++n;
    }
    return n;
}

void SendQueue::Consume(size_t count) {
    while (count > 0 && !empty()) {
        const size_t front = static_cast<size_t>(front_size());
        // For an empty entry take is 0, yet ConsumeFront(0) still moves head_ past it, so the loop
        // advances.
        const size_t take = count < front ? count : front;
        ConsumeFront(static_cast<int32_t>(take));
        count -= take;
    }
    // The empty entry at the front leaves with what went before it.
    while (!empty() && front_size() == 0) ConsumeFront(0);
}

}  // namespace ovt::net
