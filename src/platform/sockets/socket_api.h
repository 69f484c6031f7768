// Socket functions with Windows Sockets conventions over Linux sockets.
//
// Every socket is non-blocking and close-on-exec. A failing call returns
// SOCKET_ERROR (or INVALID_SOCKET) and leaves its Windows Sockets error number,
// mapped from errno, for WSAGetLastError on the calling thread. Calls on a
// socket that is selected with WSAAsyncSelect also tell the thread's message
// loop what they saw, which is how FD_READ, FD_WRITE and FD_ACCEPT are
// re-enabled (see socket_window.h).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ovt/types.h"
#include "platform/system/host_names.h"

namespace ovt::platform {

constexpr SOCKET INVALID_SOCKET = -1;  // fd 0 is a valid descriptor, so "no socket" is -1
constexpr int SOCKET_ERROR = -1;

// Windows Sockets error numbers.
constexpr int WSABASEERR = 10000;
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETOOMANYREFS = 10059;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAELOOP = 10062;
constexpr int WSAENAMETOOLONG = 10063;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAENOTEMPTY = 10066;
constexpr int WSAEPROCLIM = 10067;
constexpr int WSAEUSERS = 10068;
constexpr int WSAEDQUOT = 10069;
constexpr int WSAESTALE = 10070;
constexpr int WSAEREMOTE = 10071;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAEDISCON = 10101;
constexpr int WSAENOMORE = 10102;
constexpr int WSAECANCELLED = 10103;
constexpr int WSASYSCALLFAILURE = 10107;

// The Windows Sockets number for an errno value: 0 for 0, WSASYSCALLFAILURE
// for a value the table does not know.
int WsaErrorFromErrno(int err);

int WSAGetLastError();  // the calling thread's last error
void WSASetLastError(int error);

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
};

// The version word: low byte major, high byte minor.
constexpr WORD MAKEWORD(uint8_t low, uint8_t high) {
    return static_cast<WORD>(low | (static_cast<WORD>(high) << 8));
}

// Balanced per thread: every successful WSAStartup needs one WSACleanup.
// WSAStartup returns 0, WSAEFAULT for a null `data` or WSAVERNOTSUPPORTED for a
// version below 1.1 (nothing is counted then). WSACleanup returns 0, or
// SOCKET_ERROR with WSANOTINITIALISED when there is nothing to balance.
int WSAStartup(WORD version, WSADATA* data);
int WSACleanup();
int WsaStartupCount();  // the calling thread's current balance

SOCKET SocketCreate(int family, int type, int protocol);  // non-blocking, close-on-exec
int SocketSetReuseAddress(SOCKET s);                      // SO_REUSEADDR
// SO_REUSEPORT: every socket that sets it before binding may listen on the
// same address and port, and the kernel spreads new connections among them.
int SocketSetReusePort(SOCKET s);
// TCP_NODELAY: a small write leaves at once instead of waiting for the peer
// to acknowledge the one before (which a peer that delays its
// acknowledgements holds back for tens of milliseconds).
int SocketSetNoDelay(SOCKET s);
int SocketBind(SOCKET s, const sockaddr* addr, socklen_t len);
int SocketListen(SOCKET s, int backlog);
// Starts a connection. A connection that cannot complete at once fails with
// WSAEWOULDBLOCK and completes later with FD_CONNECT (when selected).
int SocketConnect(SOCKET s, const sockaddr* addr, socklen_t len);
SOCKET SocketAccept(SOCKET s, sockaddr* addr, socklen_t* len);  // the new socket is non-blocking
int SocketRecv(SOCKET s, void* buf, int len, int flags);  // count, 0 at end of stream, or error
int SocketSend(SOCKET s, const void* buf, int len, int flags);  // never raises SIGPIPE
// One block of bytes of a gathered send.
struct SendRange {
    const char* bytes;
    size_t size;
};
// Sends the ranges in order as one stream of bytes (never raises SIGPIPE): the
// count that went, which may end inside any range, or error.
int SocketSendv(SOCKET s, const SendRange* ranges, int count);
int SocketClose(SOCKET s);
// Ends the sending direction: the peer reads the end of the stream after what
// was sent, while this side may still read.
int SocketShutdownSend(SOCKET s);

// IPv4 forms of bind and accept, with addresses in network byte order (see
// system/host_names.h for their text).
int SocketBindIPv4(SOCKET s, uint32_t address, uint16_t port);
// Accepts as SocketAccept does and gives the peer's address as dotted text
// (empty when it has none).
SOCKET SocketAcceptIPv4(SOCKET s, std::string* peer);
// The same with the peer's port (0 when it has none).
SOCKET SocketAcceptIPv4(SOCKET s, std::string* peer, uint16_t* port);

// Binds an IPv6 socket. The socket is not limited to IPv6: bound to "::" it
// also takes IPv4 clients, which then arrive as IPv4-mapped addresses.
int SocketBindIPv6(SOCKET s, const IPv6Address& address, uint16_t port);
// Accepts as SocketAccept does, on a listener of either family, and gives the
// peer's address as text (dotted for IPv4, an IPv4 client of an IPv6
// listener included; the compressed form for IPv6; empty when it has none)
// and its port (0 when it has none).
SOCKET SocketAcceptPeer(SOCKET s, std::string* peer, uint16_t* port);

}  // namespace ovt::platform
