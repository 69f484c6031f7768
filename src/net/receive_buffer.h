// Received bytes not yet consumed as lines.
//
// Appending keeps at least one free byte behind the data; when room runs out
// it first moves the unconsumed bytes to the front if more than half of the
// storage is consumed, and otherwise moves them to the front of new storage
// sized for them, the incoming amount and 32768 more.
// The storage is allocated at the first append and wiped before it is freed.
//
//   data_:  [ consumed      | unconsumed        | free              ]
//           0               ^ read_             ^ write_            ^ capacity_
//
// Consume moves read_; Append writes at write_; when read_ reaches write_
// both go back to 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovt::net {

class ReceiveBuffer {
  public:
    static constexpr uint32_t kInitialCapacity = 4096;
    static constexpr uint32_t kGrowth = 32768;

    ReceiveBuffer() = default;
    ~ReceiveBuffer();
    ReceiveBuffer(const ReceiveBuffer&) = delete;
    ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;

    // False when memory for the bytes cannot be had (nothing is appended).
    bool Append(const char* bytes, uint32_t count);
    // Replaces the last stored byte (there must be one).
    void OverwriteLast(char byte);

    uint32_t unconsumed() const { return write_ - read_; }
    const char* data() const { return data_ + read_; }
    void Consume(uint32_t count) {
        if (count <= unconsumed()) read_ += count;
    }
    uint32_t capacity() const { return capacity_; }
    // Drops every byte and gives the storage back (wiped).
    void Release();

  private:
    char* data_ = nullptr;
    uint32_t capacity_ = kInitialCapacity;
    uint32_t read_ = 0;
    uint32_t write_ = 0;
};

}  // namespace ovt::net
