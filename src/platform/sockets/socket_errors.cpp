// errno to Windows Sockets error numbers, and the thread's last socket error.
#include <cerrno>

#include "platform/sockets/socket_api.h"

namespace ovt::platform {

namespace {

struct ErrorRow {
    int err;
    int wsa;
};

// Several errno values may share one number: EMFILE and ENFILE both become WSAEMFILE, EPIPE and
// ESHUTDOWN both WSAESHUTDOWN. The mapping therefore cannot be reversed. The first matching row
// wins, so a second row for the same errno would have no effect.
constexpr ErrorRow kErrorTable[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAENOTSOCK},  // a handle that is no socket at all
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEWOULDBLOCK},  // a connection that cannot complete at once
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {EPROTO, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {EPIPE, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
    {EUSERS, WSAEUSERS},
    {EDQUOT, WSAEDQUOT},
    {ESTALE, WSAESTALE},
    {EREMOTE, WSAEREMOTE},
    {ECANCELED, WSAECANCELLED},
};

// One slot per thread, so a failure on one thread does not disturb what another reads.
thread_local int tlsLastError = 0;

}  // namespace

int WsaErrorFromErrno(int err) {
    if (err == 0) return 0;
    if (err == EWOULDBLOCK) return WSAEWOULDBLOCK;  // the same value as EAGAIN on Linux
    // A linear search is enough for a table this short, and it is reached only for nonzero values.
    for (const ErrorRow& row : kErrorTable) {
        if (row.err == err) return row.wsa;
    }
    return WSASYSCALLFAILURE;
}

// Reading does not reset the value, and the socket wrappers do not clear it on success. It is
// meaningful only right after a call that reported failure.
int WSAGetLastError() {
    return tlsLastError;
}

void WSASetLastError(int error) {
    tlsLastError = error;
}

}  // namespace ovt::platform
