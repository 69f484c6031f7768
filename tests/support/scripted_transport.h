// A transport for tests: the bytes a test scripts in, the bytes the
// connection sent, no socket.
#pragma once

#include <string>

#include "net/transport.h"

namespace ovt::test {

// Bytes in, bytes out: Receive hands out `input` (at most `capacity` at a
// time), Send takes everything unless `refuseSends` is set.
class ScriptedTransport final : public net::Transport {
  public:
    std::string input;
    std::string output;
    // Where sent bytes are also written, for a test that outlives the transport.
    std::string* log = nullptr;
    bool refuseSends = false;
    bool shutDown = false;

    net::IoResult Receive(char* into, size_t capacity) override {
        if (input.empty()) return {net::IoStatus::WantRead, 0};
        const size_t n = input.size() < capacity ? input.size() : capacity;
        input.copy(into, n);
        input.erase(0, n);
        return {net::IoStatus::Done, n};
    }
    net::IoResult Send(const net::ByteRange* parts, size_t count) override {
        if (refuseSends) return {net::IoStatus::WantWrite, 0};
        size_t taken = 0;
        for (size_t i = 0; i < count; ++i) {
            output.append(parts[i].bytes, parts[i].size);
            if (log != nullptr) log->append(parts[i].bytes, parts[i].size);
            taken += parts[i].size;
        }
        return {net::IoStatus::Done, taken};
    }
    bool HasBufferedInput() const override { return false; }
    net::IoStatus Handshake() override { return net::IoStatus::Done; }
    void Shutdown() override { shutDown = true; }
};

}  // namespace ovt::test
