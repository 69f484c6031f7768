/*
 * Lets OpenSSL do its socket input and output through the platform's calls, by way of a custom
 * BIO. NewSocketBio ties the BIO to the caller's SocketBioState, where Read and Write find the
 * socket and note what their return value of 0 cannot tell: the end of the stream or an error
 * code. The BIO keeps a plain pointer and has no destroy callback, so the state must outlive it,
 * and freeing the BIO leaves state and socket to their owner.
 */
#include "net/tls/socket_bio.h"

#include <openssl/bio.h>

#include <climits>

#include "platform/sockets/socket_api.h"

namespace ovt::net::tls {

namespace {

namespace platform = ovt::platform;

SocketBioState* StateOf(BIO* b) {
    return static_cast<SocketBioState*>(BIO_get_data(b));
}

int Clamp(size_t n) {
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

// Records a failed call: would-block asks for a retry, anything else is kept.
void NoteFailure(BIO* b, SocketBioState* state, bool reading) {
    const int err = platform::WSAGetLastError();
    if (err == platform::WSAEWOULDBLOCK) {
        if (reading) {
            BIO_set_retry_read(b);
        } else {
            BIO_set_retry_write(b);
        }
    } else {
        state->lastError = err;
    }
}

int Read(BIO* b, char* out, size_t size, size_t* done) {
    // A retry flag left from an earlier call would make a real failure or the end of the stream
    // look like would-block.
    BIO_clear_retry_flags(b);
    SocketBioState* state = StateOf(b);
    *done = 0;
    const int n = platform::SocketRecv(state->socket, out, Clamp(size), 0);
    if (n > 0) {
        *done = static_cast<size_t>(n);
        return 1;
    }
    if (n == 0) {
        // A read into an empty buffer can also return 0, which says nothing about the peer.
        if (size > 0) state->endOfStream = true;
        return 0;
    }
    NoteFailure(b, state, true);
    return 0;
}

int Write(BIO* b, const char* in, size_t size, size_t* done) {
    BIO_clear_retry_flags(b);
    SocketBioState* state = StateOf(b);
    *done = 0;
    const int n = platform::SocketSend(state->socket, in, Clamp(size), 0);
    if (n >= 0) {
        *done = static_cast<size_t>(n);
        return 1;
    }
    NoteFailure(b, state, false);
    return 0;
}

long Control(BIO* b, int command, long, void*) {
    switch (command) {
        // OpenSSL flushes during the handshake and takes a result of 0 as a failure, so this must
        // report success.
        case BIO_CTRL_FLUSH:
            return 1;  // nothing is held back
        case BIO_CTRL_EOF:
            return StateOf(b)->endOfStream ? 1 : 0;
        default:
            return 0;
    }
}

int Create(BIO* b) {
    // OpenSSL refuses to read or write through a BIO not marked as initialised.
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD* Method() {
    // Built once, at the first call, and shared by all these BIOs.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ovt platform socket");
        if (m != nullptr) {
            BIO_meth_set_read_ex(m, Read);
            BIO_meth_set_write_ex(m, Write);
            BIO_meth_set_ctrl(m, Control);
            BIO_meth_set_create(m, Create);
        }
        return m;
    }();
    return method;
}

}  // namespace

bio_st* NewSocketBio(SocketBioState* state) {
    BIO_METHOD* method = Method();
    if (method == nullptr) return nullptr;
    BIO* b = BIO_new(method);
    if (b != nullptr) BIO_set_data(b, state);
    return b;
}

}  // namespace ovt::net::tls
