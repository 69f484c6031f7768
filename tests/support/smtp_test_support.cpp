/*
 * Drives a server and its clients from one thread: the waits here pump the message loop, so the
 * server gets its turn between a client's non-blocking reads and writes. A client gathers incoming
 * bytes in one buffer and hands out either one whole reply or whatever has come when the time is
 * up. The recorder turns each server event into a text line, then lets an optional handler answer
 * it. A test starts the server, attaches the recorder, connects a client, then compares replies
 * and recorded lines.
 */
#include "support/smtp_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ovt::test {

namespace {

using Clock = std::chrono::steady_clock;

int64_t ElapsedMs(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Whether `text` holds a complete reply: its last line has a space after the code.
bool CompleteReply(const std::string& text) {
    // For "250-a\r\n250 b\r\n" the first line ends at 5 with '-' at index 3, so start moves to 7;
    // the space at index 10 then completes the reply. Bytes after that line do not matter.
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find("\r\n", start);
        if (end == std::string::npos) return false;
        if (end - start >= 4 && text[start + 3] == ' ') return true;
        if (end - start == 3) return true;  // "250" alone
        start = end + 2;
    }
    return false;
}

std::string Describe(BSTR text) {
    return BstrToNarrow(text);
}

}  // namespace

// `done` is tested before the first pump and may do work itself, as the client's reads do. The
// limit is checked only between pumps, so a slow event handler can overrun it.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto start = Clock::now();
    while (!done()) {
        if (ElapsedMs(start) > timeoutMs) return false;
        PumpMessages(10);
    }
    return true;
}

void PumpFor(int ms) {
    const auto start = Clock::now();
    while (ElapsedMs(start) < ms) PumpMessages(5);
}

// Binding to port 0 makes the system choose, and getsockname tells which port it chose. Closing
// the socket frees the number for the server, but another process may take it first.
LONG FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t n = sizeof(a);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0;
    ::close(fd);
    if (!bound) {
        std::fprintf(stderr, "no free port on 127.0.0.1: %s\n", std::strerror(errno));
        std::abort();
    }
    return ntohs(a.sin_port);
}

// The HRESULT is dropped; a failed creation shows as an empty pointer, which StartServer tests.
ComPtr<IovtSmtpServer> MakeServer() {
    ComPtr<IovtSmtpServer> server;
    CoCreateInstance(CLSID_ovtSmtpServer, nullptr, CLSCTX_INPROC_SERVER, IID_IovtSmtpServer,
                     server.put_void());
    return server;
}

ComPtr<IovtSmtpServer> StartServer(LONG* port) {
    ComPtr<IovtSmtpServer> server = MakeServer();
    if (!server) return server;
    server->put_BindIP(Bstr(u"127.0.0.1").get());
    // A port can be taken between FreePort and Start, so a failed start is tried again on a new
    // one. After 20 failures the result is empty and *port holds the last number tried.
    for (int attempt = 0; attempt < 20; ++attempt) {
        *port = FreePort();
        server->put_Port(*port);
        if (SUCCEEDED(server->Start())) return server;
    }
    return {};
}

Client::Client(LONG port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The connect is still blocking and needs no pumping, since the system completes the handshake
    // for a listening socket. Non-blocking mode is set only afterwards, so EINPROGRESS need not be
    // handled.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

Client::~Client() {
    Close();
}

void Client::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Client::Reset() {
    if (fd_ < 0) return;
    // Linger on with a time of zero makes close send an RST, so it must be set before Close.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    Close();
}

void Client::Send(std::string_view bytes) {
    while (!bytes.empty() && fd_ >= 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test process. Such an error drops the remaining bytes silently.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            PumpMessages(5);  // let the server read
        } else {
            return;
        }
    }
}

// Reads until the socket has nothing more, which relies on non-blocking mode: otherwise the last
// recv would hang. Bytes that came before the end of the stream are already in pending_ when eof_
// is set.
bool Client::Fill() {
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
        if (n > 0) {
            pending_.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            eof_ = true;
            return false;
        }
        return !(errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

std::string Client::ReadReply(int timeoutMs) {
    PumpUntil(
        [&] {
            if (fd_ >= 0 && !eof_) Fill();
            return CompleteReply(pending_) || eof_;
        },
        timeoutMs);
    // Hand out exactly one reply.
    size_t start = 0;
    // The same walk as CompleteReply, but it cuts at the reply's end: "250 a\r\n250 b\r\n" gives
    // "250 a\r\n" and keeps the rest for the next call, so pipelined replies come out one by one.
    while (start < pending_.size()) {
        const size_t end = pending_.find("\r\n", start);
        if (end == std::string::npos) break;
        if (end - start == 3 || (end - start >= 4 && pending_[start + 3] == ' ')) {
            std::string reply = pending_.substr(0, end + 2);
            pending_.erase(0, end + 2);
            return reply;
        }
        start = end + 2;
    }
    // Time-out or end of stream: the partial text is handed out and pending_ left empty.
    return std::exchange(pending_, std::string());
}

std::string Client::Command(std::string_view line, int timeoutMs) {
    Send(std::string(line) + "\r\n");
    return ReadReply(timeoutMs);
}

// With `ms` 0 the loop does not run, and only bytes read earlier come back.
std::string Client::ReadFor(int ms) {
    const auto start = Clock::now();
    while (ElapsedMs(start) < ms) {
        PumpMessages(5);
        if (fd_ >= 0 && !eof_) Fill();
    }
    return std::exchange(pending_, std::string());
}

bool Client::WaitClosed(int timeoutMs) {
    return PumpUntil(
        [&] {
            if (fd_ >= 0 && !eof_) Fill();
            return eof_;
        },
        timeoutMs);
}

HRESULT Recorder::AttachWithoutHold(IUnknown* server) {
    ComPtr<IConnectionPointContainer> container;
    HRESULT hr = server->QueryInterface(IID_IConnectionPointContainer, container.put_void());
    if (FAILED(hr)) return hr;
    ComPtr<IConnectionPoint> point;
    hr = container->FindConnectionPoint(DIID__IovtSmtpServerEvents, point.put());
    if (FAILED(hr)) return hr;
    // The cookie is not kept, so this connection cannot be ended later through Unadvise.
    DWORD cookie = 0;
    return point->Advise(static_cast<IDispatch*>(this), &cookie);
}

bool Recorder::Has(const std::string& prefix) const {
    return CountOf(prefix) > 0;
}

// Matches only at the start of a line: "Connect" counts both "Connecting" and "Connected", and an
// empty prefix counts every event.
size_t Recorder::CountOf(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& e : events) n += e.rfind(prefix, 0) == 0;
    return n;
}

// Here and in the handlers below the line is recorded first, so a test's handler already finds its
// own event in `events`, and text it may change is recorded as it arrived.
void Recorder::OnConnecting(ISmtpUser* u, SmtpActions& a) {
    events.push_back("Connecting");
    if (connecting) connecting(u, a);
}
void Recorder::OnCommand(ISmtpUser* u, BSTR& c) {
    events.push_back("Command " + Describe(c));
    if (command) command(u, c);
}
void Recorder::OnConnected(ISmtpUser* u, SmtpActions& a) {
    events.push_back("Connected");
    if (connected) connected(u, a);
}
void Recorder::OnDisconnected(ISmtpUser* u) {
    events.push_back("Disconnected");
    if (disconnected) disconnected(u);
}
void Recorder::OnStateChange(ISmtpUser* u, SmtpUserStates n, SmtpUserStates o) {
    events.push_back("StateChange " + std::to_string(n) + " " + std::to_string(o));
    if (stateChange) stateChange(u, n, o);
}
void Recorder::OnVerifyAddress(ISmtpUser* u, BSTR address, VARIANT& r) {
    events.push_back("VerifyAddress " + Describe(address));
    if (verifyAddress) verifyAddress(u, address, r);
}
void Recorder::OnExpandAddress(ISmtpUser*, BSTR address, VARIANT&) {
    events.push_back("ExpandAddress " + Describe(address));
}
void Recorder::OnMailFrom(ISmtpUser* u, BSTR& address, SmtpActions& a) {
    events.push_back("MailFrom " + Describe(address));
    if (mailFrom) mailFrom(u, address, a);
}
void Recorder::OnMailTo(ISmtpUser* u, BSTR& address, SmtpActions& a) {
    events.push_back("MailTo " + Describe(address));
    if (mailTo) mailTo(u, address, a);
}
void Recorder::OnMailReceived(ISmtpUser* u, SmtpActions& a) {
    events.push_back("MailReceived");
    if (mailReceived) mailReceived(u, a);
}
void Recorder::OnMailStart(ISmtpUser* u) {
    events.push_back("MailStart");
    if (mailStart) mailStart(u);
}
void Recorder::OnMailReset(ISmtpUser* u) {
    events.push_back("MailReset");
    if (mailReset) mailReset(u);
}
void Recorder::OnAuthenticate(ISmtpUser* u, BSTR name, BSTR password, SmtpAuthentications m,
                              SmtpActions& a) {
    // The password is left out of the line; only the handler gets it.
    events.push_back("Authenticate " + Describe(name) + " " + std::to_string(m));
    if (authenticate) authenticate(u, name, password, m, a);
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base ? base : "/tmp") + "/ovt-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs the writable buffer. On failure
    // path_ stays empty and the destructor removes nothing.
    char* made = ::mkdtemp(pattern.data());
    path_ = made != nullptr ? made : "";
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

// A missing file and an empty one both give ""; FileExists tells them apart.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace ovt::test
