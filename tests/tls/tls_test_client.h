// The other end for the TLS tests: an OpenSSL client on one end of a
// non-blocking socket pair, and a loop that drives both ends with poll.
#pragma once

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>

#include "support/socket_pair_helpers.h"

namespace ovt::tlstest {

// A connected AF_UNIX stream pair, both ends non-blocking.
inline socktest::StreamPair NonBlockingPair() {
    socktest::StreamPair pair = socktest::MakeStreamPair();
    for (int fd : {pair.a.get(), pair.b.get()}) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return pair;
}

// Calls `step` until it returns true, waiting briefly for either descriptor
// between calls; false after `limitMs` (a bound that only keeps a broken test
// from hanging).
inline bool Drive(int fdA, int fdB, const std::function<bool()>& step, int limitMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!step()) {
        if (std::chrono::steady_clock::now() > end) return false;
        pollfd fds[2] = {{fdA, POLLIN, 0}, {fdB, POLLIN, 0}};
        poll(fds, 2, 2);
    }
    return true;
}

class TestClient {
  public:
    // A client that offers protocol versions `minVersion` to `maxVersion`
    // (0: OpenSSL's limit); below TLS 1.2 needs security level 0.
    explicit TestClient(int fd, int minVersion = TLS1_2_VERSION, int maxVersion = 0)
        : ctx_(SSL_CTX_new(TLS_client_method())) {
        if (minVersion < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx_, 0);
        SSL_CTX_set_min_proto_version(ctx_, minVersion);
        SSL_CTX_set_max_proto_version(ctx_, maxVersion);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd);
        SSL_set_connect_state(ssl_);
    }
    ~TestClient() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    SSL* ssl() const { return ssl_; }

    // One step of the handshake: 1 done, 0 in progress, -1 failed.
    int Handshake() {
        ERR_clear_error();
        const int r = SSL_do_handshake(ssl_);
        if (r == 1) return 1;
        const int e = SSL_get_error(ssl_, r);
        return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }

    // Writes all of `data` (possibly over several calls); true when it has gone.
    bool WriteSome(const std::string& data, size_t& sent) {
        while (sent < data.size()) {
            size_t n = 0;
            if (SSL_write_ex(ssl_, data.data() + sent, data.size() - sent, &n) != 1) return false;
            sent += n;
        }
        return true;
    }

    // Appends what can be read now; the SSL_get_error of the last read.
    int ReadSome(std::string& out) {
        char buffer[16384];
        for (;;) {
            size_t n = 0;
            ERR_clear_error();
            if (SSL_read_ex(ssl_, buffer, sizeof buffer, &n) != 1) {
                return SSL_get_error(ssl_, 0);
            }
            out.append(buffer, n);
        }
    }

  private:
    SSL_CTX* ctx_;
    SSL* ssl_ = nullptr;
};

}  // namespace ovt::tlstest
