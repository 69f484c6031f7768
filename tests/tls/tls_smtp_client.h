// The client side of an encrypted SMTP session for the component's tests: an
// OpenSSL client over the non-blocking socket of a test Client, driven from
// the test thread while it pumps the message loop (the server runs there).
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>
#include <string_view>

#include "support/smtp_test_support.h"

namespace ovt::tlstest {

class TlsSmtpClient {
  public:
    // Speaks TLS on `fd` from now on (the plain client must have no input
    // pending); whoever made `fd` closes it.
    explicit TlsSmtpClient(int fd) : ctx_(SSL_CTX_new(TLS_client_method())) {
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd);
        SSL_set_connect_state(ssl_);
    }
    ~TlsSmtpClient() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    TlsSmtpClient(const TlsSmtpClient&) = delete;
    TlsSmtpClient& operator=(const TlsSmtpClient&) = delete;

    SSL* ssl() const { return ssl_; }

    // The handshake, pumping meanwhile; false when it failed or timed out.
    bool Handshake(int timeoutMs = 5000) {
        bool failed = false;
        const bool done = test::PumpUntil(
            [&] {
                ERR_clear_error();
                const int r = SSL_do_handshake(ssl_);
                if (r == 1) return true;
                const int e = SSL_get_error(ssl_, r);
                failed = e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
                return failed;
            },
            timeoutMs);
        return done && !failed;
    }

    void Send(std::string_view bytes) {
        size_t sent = 0;
        test::PumpUntil(
            [&] {
                size_t n = 0;
                ERR_clear_error();
                if (SSL_write_ex(ssl_, bytes.data() + sent, bytes.size() - sent, &n) == 1) {
                    sent += n;
                } else {
                    const int e = SSL_get_error(ssl_, 0);
                    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return true;
                }
                return sent == bytes.size();
            },
            5000);
    }

    // One whole reply (up to the line "ddd text"), or what came in the time.
    std::string ReadReply(int timeoutMs = 5000) {
        test::PumpUntil(
            [&] {
                Fill();
                return ended_ || Complete() != std::string::npos;
            },
            timeoutMs);
        const size_t end = Complete();
        if (end == std::string::npos) return std::exchange(pending_, std::string());
        std::string reply = pending_.substr(0, end);
        pending_.erase(0, end);
        return reply;
    }

    std::string Command(std::string_view line, int timeoutMs = 5000) {
        Send(std::string(line) + "\r\n");
        return ReadReply(timeoutMs);
    }

    // What arrives within `ms`.
    std::string ReadFor(int ms) {
        test::PumpUntil(
            [&] {
                Fill();
                return ended_;
            },
            ms);
        return std::exchange(pending_, std::string());
    }

    // Waits for the end of the stream; true when it came, `closeNotify` tells
    // whether the server sent close_notify first.
    bool WaitEnd(bool* closeNotify, int timeoutMs = 5000) {
        const bool ended = test::PumpUntil(
            [&] {
                Fill();
                return ended_;
            },
            timeoutMs);
        *closeNotify = closeNotify_;
        return ended;
    }

  private:
    void Fill() {
        char buffer[16384];
        while (!ended_) {
            size_t n = 0;
            ERR_clear_error();
            if (SSL_read_ex(ssl_, buffer, sizeof buffer, &n) == 1) {
                pending_.append(buffer, n);
                continue;
            }
            const int e = SSL_get_error(ssl_, 0);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
            closeNotify_ = e == SSL_ERROR_ZERO_RETURN;
            ended_ = true;
        }
    }
    // The end of the first complete reply in pending_, or npos.
    size_t Complete() const {
        size_t start = 0;
        for (;;) {
            const size_t end = pending_.find("\r\n", start);
            if (end == std::string::npos) return end;
            if (end - start == 3 || (end - start >= 4 && pending_[start + 3] == ' ')) {
                return end + 2;
            }
            start = end + 2;
        }
    }

    SSL_CTX* ctx_;
    SSL* ssl_ = nullptr;
    std::string pending_;
    bool ended_ = false;
    bool closeNotify_ = false;
};

}  // namespace ovt::tlstest
