#include "net/tls/tls_channel.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

#include "net/tls/tls_context.h"
#include "net/tls/tls_errors.h"
#include "platform/sockets/socket_api.h"

namespace ovt::net::tls {

namespace {

// The most plaintext one record carries: a write of this much is one record.
constexpr size_t kRecordBytes = 16384;

// A read position in the ranges of a gathered send; empty ranges are skipped.
class RangeCursor {
  public:
    RangeCursor(const platform::SendRange* ranges, size_t count) : ranges_(ranges), count_(count) {
        SkipEmpty();
    }
    bool done() const { return index_ == count_; }
    const char* data() const { return ranges_[index_].bytes + offset_; }
    size_t contiguous() const { return ranges_[index_].size - offset_; }
    // No bytes follow the current range.
    bool last() const {
        for (size_t i = index_ + 1; i < count_; ++i) {
            if (ranges_[i].size > 0) return false;
        }
        return true;
    }
    // Copies up to `max` bytes from here, without moving.
    size_t Copy(char* out, size_t max) const {
        RangeCursor c = *this;
        size_t n = 0;
        while (n < max && !c.done()) {
            const size_t part = std::min(max - n, c.contiguous());
            std::memcpy(out + n, c.data(), part);
            n += part;
            c.Advance(part);
        }
        return n;
    }
    // The next `size` bytes are exactly `bytes`.
    bool Matches(const char* bytes, size_t size) const {
        RangeCursor c = *this;
        size_t n = 0;
        while (n < size && !c.done()) {
            const size_t part = std::min(size - n, c.contiguous());
            if (std::memcmp(bytes + n, c.data(), part) != 0) return false;
            n += part;
            c.Advance(part);
        }
        return n == size;
    }
    void Advance(size_t n) {
        while (n > 0 && !done()) {
            const size_t part = std::min(n, contiguous());
            offset_ += part;
            n -= part;
            SkipEmpty();
        }
    }

  private:
    void SkipEmpty() {
        while (index_ < count_ && offset_ == ranges_[index_].size) {
            ++index_;
            offset_ = 0;
        }
    }
    const platform::SendRange* ranges_;
    size_t count_;
    size_t index_ = 0;
    size_t offset_ = 0;
};

// The peer went away: a reset, or a write after it had closed.
bool IsConnectionLost(int error) {
    return error == platform::WSAECONNRESET || error == platform::WSAECONNABORTED ||
           error == platform::WSAESHUTDOWN || error == platform::WSAENETRESET;
}

std::string SocketErrorText(int error) {
    switch (error) {
        case platform::WSAECONNRESET:
            return "connection reset by peer";
        case platform::WSAECONNABORTED:
            return "connection aborted";
        case platform::WSAESHUTDOWN:
            return "the peer has closed the connection";
        case platform::WSAETIMEDOUT:
            return "connection timed out";
        default:
            return "socket error " + std::to_string(error);
    }
}

bool IsUnexpectedEof(unsigned long code) {
    return ERR_GET_LIB(code) == ERR_LIB_SSL &&
           ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

}  // namespace

TlsChannel::TlsChannel(const TlsContext& context, int socket) {
    socket_.socket = socket;
    ClearOpenSslErrors();
    ssl_ = SSL_new(context.native());
    BIO* bio = ssl_ != nullptr ? NewSocketBio(&socket_) : nullptr;
    if (bio == nullptr) {
        dead_ = true;
        ClearOpenSslErrors();
        return;
    }
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_accept_state(ssl_);
}

TlsChannel::~TlsChannel() {
    SSL_free(ssl_);
}

TlsResult TlsChannel::Fail(std::string error, size_t bytes) {
    dead_ = true;
    pending_ = 0;
    staging_.reset();
    ClearOpenSslErrors();
    return {IoStatus::Failed, bytes, std::move(error)};
}

TlsResult TlsChannel::Translate(int result, size_t bytes) {
    switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ:
            return {IoStatus::WantRead, bytes, {}};
        case SSL_ERROR_WANT_WRITE:
            return {IoStatus::WantWrite, bytes, {}};
        case SSL_ERROR_ZERO_RETURN:
            return {IoStatus::Closed, bytes, {}};
        default:
            break;
    }
    const int socketError = socket_.lastError;
    if (IsConnectionLost(socketError) || (socketError == 0 && IsUnexpectedEof(ERR_peek_error())) ||
        (socketError == 0 && ERR_peek_error() == 0 && socket_.endOfStream)) {
        TlsResult vanished = Fail(socketError != 0 ? SocketErrorText(socketError) : "", bytes);
        vanished.status = IoStatus::Vanished;
        return vanished;
    }
    if (socketError != 0) return Fail(SocketErrorText(socketError), bytes);
    return Fail(TakeOpenSslErrors("TLS failure"), bytes);
}

TlsResult TlsChannel::Handshake() {
    if (dead_) return Fail("the TLS connection is closed", 0);
    if (SSL_is_init_finished(ssl_)) return {};
    ClearOpenSslErrors();
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) {
        NoteHandshakeDone();
        return {};
    }
    return Translate(result, 0);
}

TlsResult TlsChannel::Receive(char* buffer, size_t capacity) {
    if (dead_) return Fail("the TLS connection is closed", 0);
    if (capacity == 0) return {};
    ClearOpenSslErrors();
    size_t n = 0;
    const int ok = SSL_read_ex(ssl_, buffer, capacity, &n);
    NoteHandshakeDone();  // a read completes a handshake that is not done yet
    if (ok == 1) {
        readBlocked_ = false;
        return {IoStatus::Done, n, {}};
    }
    // A read that waits for the socket, either way: records it has not
    // processed yet (KeyUpdates whose answers did not fit) wait with it, for
    // the readiness it asked for, and are not input to read again at once.
    TlsResult result = Translate(0, 0);
    readBlocked_ = result.blocked();
    return result;
}

bool TlsChannel::HasBufferedInput() const {
    if (dead_) return false;
    if (SSL_pending(ssl_) > 0) return true;
    return !readBlocked_ && SSL_has_pending(ssl_) == 1;
}

TlsResult TlsChannel::WriteRecord(const char* data, size_t size, size_t& written) {
    ClearOpenSslErrors();
    written = 0;
    if (SSL_write_ex(ssl_, data, size, &written) == 1) return {};
    return Translate(0, 0);
}

TlsResult TlsChannel::Send(const platform::SendRange* ranges, size_t count) {
    if (dead_ || closeSent_) return Fail("the TLS connection is closed", 0);
    RangeCursor cursor(ranges, count);
    size_t taken = 0;
    if (pending_ > 0) {
        if (!cursor.Matches(staging_.get(), pending_)) {
            return Fail("a refused TLS send was retried with other bytes", 0);
        }
        size_t written;
        TlsResult result = WriteRecord(staging_.get(), pending_, written);
        if (result.status != IoStatus::Done) return result;
        pending_ = 0;
        cursor.Advance(written);
        taken += written;
    }
    while (!cursor.done()) {
        // Small ranges are joined into one record; a large or final one is
        // encrypted where it lies.
        const char* data;
        size_t size;
        if (cursor.contiguous() >= kRecordBytes || cursor.last()) {
            data = cursor.data();
            size = std::min(cursor.contiguous(), kRecordBytes);
        } else {
            if (!staging_) staging_.reset(new char[kRecordBytes]);
            size = cursor.Copy(staging_.get(), kRecordBytes);
            data = staging_.get();
        }
        size_t written;
        TlsResult result = WriteRecord(data, size, written);
        if (result.blocked()) {
            if (!staging_) staging_.reset(new char[kRecordBytes]);
            if (data != staging_.get()) std::memcpy(staging_.get(), data, size);
            pending_ = size;
        }
        if (result.status != IoStatus::Done) {
            result.bytes = taken;
            return result;
        }
        cursor.Advance(written);
        taken += written;
    }
    staging_.reset();
    return {IoStatus::Done, taken, {}};
}

TlsResult TlsChannel::Close() {
    if (dead_ || closeSent_) return {};
    if (!SSL_is_init_finished(ssl_)) {
        closeSent_ = true;  // nothing to notify before the handshake completes
        return {};
    }
    if (pending_ > 0) {
        size_t written;
        TlsResult result = WriteRecord(staging_.get(), pending_, written);
        if (result.status != IoStatus::Done) return result;
        pending_ = 0;
        staging_.reset();
    }
    ClearOpenSslErrors();
    const int result = SSL_shutdown(ssl_);
    if (result >= 0) {
        closeSent_ = true;
        return {};
    }
    return Translate(result, 0);
}

void TlsChannel::NoteHandshakeDone() {
    if (handshake_done() || !SSL_is_init_finished(ssl_)) return;
    protocol_ = SSL_get_version(ssl_);
    cipher_ = SSL_get_cipher_name(ssl_);
}

}  // namespace ovt::net::tls
