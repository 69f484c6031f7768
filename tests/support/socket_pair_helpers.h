// Loopback sockets for tests: connected pairs, a blocking peer, and pumping
// the thread's message loop until something happened.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>

namespace ovt::socktest {

// Owns a descriptor; closes it unless released.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Reset(); }

    int get() const { return fd_; }
    int Release();
    void Reset(int fd = -1);

  private:
    int fd_ = -1;
};

// A connected AF_UNIX stream pair, both ends blocking.
struct StreamPair {
    Fd a;
    Fd b;
};
StreamPair MakeStreamPair();

// A blocking TCP listener on 127.0.0.1, port chosen by the system.
struct LoopbackListener {
    Fd fd;
    uint16_t port = 0;  // host byte order
};
LoopbackListener ListenLoopback(int backlog = 16);
sockaddr_in LoopbackAddress(uint16_t port);

// A blocking client connected to 127.0.0.1:port.
Fd ConnectLoopback(uint16_t port);
// The accepted end of a connection, blocking; waits at most 10 s.
Fd AcceptBlocking(int listener);
// A connected TCP pair over loopback: `server` is the accepted end.
struct TcpPair {
    Fd client;
    Fd server;
};
TcpPair MakeTcpPair();

// Writes everything (blocking); false on error.
bool WriteAll(int fd, const std::string& data);
// Reads until `count` bytes or end of stream, waiting at most 10 s in all.
std::string ReadCount(int fd, size_t count);
// Closes with an RST instead of a FIN.
void CloseWithReset(Fd& fd);

// Pumps the thread's loop until `done` holds or `limitMs` passed (a bound that
// only keeps a broken test from hanging). Returns whether `done` held.
bool PumpUntil(const std::function<bool()>& done, int limitMs = 10000);
// Pumps for about `ms` milliseconds, dispatching what comes.
void PumpFor(int ms);

}  // namespace ovt::socktest
