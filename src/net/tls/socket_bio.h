// An OpenSSL BIO over a connected non-blocking socket, through the platform's
// socket calls: writes never raise SIGPIPE, and every call tells the message
// loop what it saw, so readiness notifications keep coming as for a plain
// socket. The BIO neither owns nor closes the socket.
#pragma once

struct bio_st;  // OpenSSL's BIO

namespace ovt::net::tls {

// What the socket last reported; the TLS layer reads it to tell an orderly
// end of stream or a socket error from a protocol failure.
struct SocketBioState {
    int socket = -1;
    bool endOfStream = false;  // a read returned 0
    int lastError = 0;  // the Windows Sockets number of the last failure other than would-block
};

// A new BIO over `state`, which must outlive it; null when out of memory.
bio_st* NewSocketBio(SocketBioState* state);

}  // namespace ovt::net::tls
