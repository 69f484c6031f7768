// Replies not yet sent, in the order they were queued, packed into blocks:
// a reply is copied into the free room of the last block, and what does not
// fit starts a new block of at least kBlockBytes. Many short replies (a
// pipelined read's, or a flood's) so share a few blocks, and the memory the
// queue takes stays close to the bytes it holds. A short reply queued when
// nothing else waits is kept inside its entry instead (no allocation), and
// the next ones fill the rest of that room first.
//
//   chunks_:  [ gone | gone | front block      | block | last block        ]
//                           ^ head_
//   a block:  [ sent bytes  | unsent bytes     | free room (last block)    ]
//                           ^ sent             ^ length                    ^ capacity
//
// A gathered send takes the unsent bytes of the front block and of the blocks
// after it; a block is freed once it has gone whole, and the entries before
// head_ are dropped once they are the larger part of the vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/transport.h"

namespace ovt::net {

class SendQueue {
  public:
    // The least a new block takes.
    static constexpr uint32_t kBlockBytes = 4096;

    // Appends a copy of `count` bytes. An empty push onto an empty queue
    // leaves one empty entry, so that the queue is not empty until the next
    // send attempt.
    void Push(const char* bytes, int32_t count);
    bool empty() const { return head_ == chunks_.size(); }
    // The bytes queued and not yet sent.
    size_t bytes() const { return bytes_; }
    // The memory the queue holds: its entries and their blocks.
    size_t allocated() const { return blockBytes_ + chunks_.capacity() * sizeof(Chunk); }
    // The count of unsent bytes of the first block.
    int32_t front_size() const {
        return static_cast<int32_t>(chunks_[head_].length - chunks_[head_].sent);
    }
    // `count` bytes of the first block went out; a block that has gone whole is freed.
    void ConsumeFront(int32_t count);
    // The unsent bytes of up to `max` blocks from the front, for a gathered send.
    size_t Gather(ByteRange* out, size_t max) const;
    // `count` bytes went out from the front, across blocks.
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
    // What a reply queued first keeps inside its entry: most reads bring
    // one short reply, which so costs no allocation once the vector has room.
    static constexpr uint32_t kInlineBytes = 64;
    struct Chunk {
        std::unique_ptr<char[]> block;  // null while the bytes are inline
        uint32_t capacity = 0;          // 0 for the empty entry
        uint32_t length = 0;
        uint32_t sent = 0;
        char inline_bytes[kInlineBytes];
        char* data() { return block ? block.get() : inline_bytes; }
        const char* data() const { return block ? block.get() : inline_bytes; }
    };
    std::vector<Chunk> chunks_;  // chunks before head_ have gone
    size_t head_ = 0;
    size_t bytes_ = 0;
    size_t blockBytes_ = 0;
};

}  // namespace ovt::net
