// Replies not yet sent: chunks in the order they were queued, each a block of
// its own; a chunk leaves whole before the next one starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/sockets/socket_api.h"

namespace ovt::net {

class SendQueue {
  public:
    // Appends a copy of `count` bytes as one chunk (possibly empty).
    void Push(const char* bytes, int32_t count);
    bool empty() const { return head_ == chunks_.size(); }
    // The bytes queued and not yet sent.
    size_t bytes() const { return bytes_; }
    // The unsent bytes of the first chunk.
    const char* front_data() const { return chunks_[head_].bytes.get() + chunks_[head_].sent; }
    int32_t front_size() const { return chunks_[head_].length - chunks_[head_].sent; }
    // `count` bytes of the first chunk went out; a chunk that has gone whole is removed.
    void ConsumeFront(int32_t count);
    // The unsent bytes of up to `max` chunks from the front, for a gathered send.
    int Gather(platform::SendRange* out, int max) const;
    // `count` bytes went out from the front, across chunks.
    void Consume(size_t count);
    void Clear() {
        chunks_.clear();
        head_ = 0;
        bytes_ = 0;
    }

  private:
    struct Chunk {
        std::unique_ptr<char[]> bytes;
        int32_t length;
        int32_t sent;
    };
    std::vector<Chunk> chunks_;  // chunks before head_ have gone
    size_t head_ = 0;
    size_t bytes_ = 0;
};

}  // namespace ovt::net
