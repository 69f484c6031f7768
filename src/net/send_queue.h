// Replies not yet sent: chunks in the order they were queued; a chunk leaves
// whole before the next one starts. A short chunk (most replies) keeps its
// bytes inside its entry, so that queueing it costs no allocation once the
// vector has room; a longer one has a block of its own.
//
//   chunks_:  [ gone | gone | front chunk      | chunk | chunk ]
//                           ^ head_
//   front:    [ sent bytes  | unsent bytes     ]
//                           ^ sent             ^ length
//
// A gathered send takes the unsent bytes of the front chunk and of the chunks
// after it; the entries before head_ are dropped once they are the larger
// part of the vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/transport.h"

namespace ovt::net {

class SendQueue {
  public:
    // Appends a copy of `count` bytes as one chunk (possibly empty).
    void Push(const char* bytes, int32_t count);
    bool empty() const { return head_ == chunks_.size(); }
    // The bytes queued and not yet sent.
    size_t bytes() const { return bytes_; }
    // The memory the queue holds: its entries and the blocks of long chunks.
    size_t allocated() const { return blockBytes_ + chunks_.capacity() * sizeof(Chunk); }
    // The count of unsent bytes of the first chunk.
    int32_t front_size() const { return chunks_[head_].length - chunks_[head_].sent; }
    // `count` bytes of the first chunk went out; a chunk that has gone whole is removed.
    void ConsumeFront(int32_t count);
    // The unsent bytes of up to `max` chunks from the front, for a gathered send.
    size_t Gather(ByteRange* out, size_t max) const;
    // `count` bytes went out from the front, across chunks.
    void Consume(size_t count);
    // Gives the entries' storage back; only for an empty queue. A connection
    // that waits for its client then holds none.
    void ReleaseStorage() {
        std::vector<Chunk>().swap(chunks_);
        head_ = 0;
    }
    void Clear() {
        chunks_.clear();
        head_ = 0;
        bytes_ = 0;
        blockBytes_ = 0;
    }

  private:
    static constexpr int32_t kInlineBytes = 64;
    struct Chunk {
        std::unique_ptr<char[]> block;  // null when the bytes are inline
        int32_t length;
        int32_t sent;
        char inline_bytes[kInlineBytes];
        const char* bytes() const { return block ? block.get() : inline_bytes; }
    };
    std::vector<Chunk> chunks_;  // chunks before head_ have gone
    size_t head_ = 0;
    size_t bytes_ = 0;
    size_t blockBytes_ = 0;
};

}  // namespace ovt::net
