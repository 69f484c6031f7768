#include "net/receive_buffer.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

namespace ovt::net {

namespace {
// Overwrites received bytes before their storage goes back to the allocator;
// OPENSSL_cleanse is not optimised away.
void Wipe(char* data, size_t count) {
    OPENSSL_cleanse(data, count);
}
}  // namespace

ReceiveBuffer::~ReceiveBuffer() {
    Release();
}

void ReceiveBuffer::Release() {
    if (data_ != nullptr) {
        // Wipes the full capacity because consumed bytes stay in the block; capacity_ must still
        // hold its real size here.
        Wipe(data_, capacity_);
        std::free(data_);
        data_ = nullptr;
    }
    capacity_ = kInitialCapacity;
    read_ = write_ = 0;
}

bool ReceiveBuffer::Append(const char* bytes, uint32_t count) {
    if (read_ == write_) read_ = write_ = 0;
    if (data_ == nullptr) {
        data_ = static_cast<char*>(std::malloc(capacity_));
        if (data_ == nullptr) return false;
    }
    while (static_cast<uint64_t>(write_) + count >= capacity_) {
        if (read_ > capacity_ / 2) {
            std::memmove(data_, data_ + read_, write_ - read_);
            write_ -= read_;
            read_ = 0;
            continue;
        }
        // A new block holds the unconsumed bytes at its front: the capacity
        // follows what is held, not what the buffer once held.
        const uint32_t held = write_ - read_;
        const uint64_t grown = static_cast<uint64_t>(held) + count + kGrowth;
        if (grown > UINT32_MAX) return false;
        char* bigger = static_cast<char*>(std::malloc(grown));
        if (bigger == nullptr) return false;
        std::memcpy(bigger, data_ + read_, held);
        Wipe(data_, capacity_);
        std::free(data_);
        data_ = bigger;
        capacity_ = static_cast<uint32_t>(grown);
        read_ = 0;
        write_ = held;
    }
    std::memcpy(data_ + write_, bytes, count);
    write_ += count;
    return true;
}

void ReceiveBuffer::OverwriteLast(char byte) {
    if (write_ > read_) data_[write_ - 1] = byte;
}

}  // namespace ovt::net
