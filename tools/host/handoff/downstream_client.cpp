#include "handoff/downstream_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ovt::host {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxReplyLine = 4096;
constexpr size_t kMaxReplyLines = 100;

bool ParsePort(std::string_view text, int* port) {
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    *port = value;
    return true;
}

int ConnectUnix(const std::string& path, std::string* why) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
        *why = "socket path too long";
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *why = "cannot connect to " + path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

int ConnectTcp(const std::string& host, int port, Clock::time_point deadline, std::string* why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int lookup = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (lookup != 0) {
        *why = "cannot find " + host + ": " + gai_strerror(lookup);
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            *why = "cannot connect to " + host + ":" + service + ": " + std::strerror(errno);
            close(fd);
            fd = -1;
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        int error = 0;
        socklen_t length = sizeof error;
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            *why = "cannot connect to " + host + ":" + service + ": " +
                   (error != 0 ? std::strerror(error) : "timed out");
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd >= 0) {
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

}  // namespace

bool ParseDownstreamUrl(std::string_view url, DownstreamAddress* out, std::string* error) {
    DownstreamAddress a;
    std::string_view rest;
    if (url.starts_with("lmtp:unix:")) {
        a.protocol = DownstreamProtocol::Lmtp;
        a.unixPath = std::string(url.substr(10));
        if (a.unixPath.empty() || a.unixPath[0] != '/') {
            *error = "lmtp:unix: needs an absolute socket path";
            return false;
        }
        *out = a;
        return true;
    }
    if (url.starts_with("lmtp://")) {
        a.protocol = DownstreamProtocol::Lmtp;
        rest = url.substr(7);
    } else if (url.starts_with("smtp://")) {
        rest = url.substr(7);
    } else {
        *error = "the forward address must be smtp://HOST:PORT, lmtp://HOST:PORT or lmtp:unix:PATH";
        return false;
    }
    if (rest.ends_with('/')) rest.remove_suffix(1);
    size_t colon;
    if (rest.starts_with('[')) {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            *error = "a bracketed address must be followed by :PORT";
            return false;
        }
        a.host = std::string(rest.substr(1, close - 1));
        colon = close + 1;
    } else {
        colon = rest.rfind(':');
        if (colon == std::string_view::npos) {
            *error = "the forward address needs a port";
            return false;
        }
        a.host = std::string(rest.substr(0, colon));
    }
    if (a.host.empty() || !ParsePort(rest.substr(colon + 1), &a.port)) {
        *error = "the forward address needs a host and a port from 1 to 65535";
        return false;
    }
    *out = a;
    return true;
}

DownstreamClient::DownstreamClient(const DownstreamSettings& settings) : settings_(settings) {}

DownstreamClient::~DownstreamClient() {
    Close();
    if (tlsContext_ != nullptr) SSL_CTX_free(tlsContext_);
}

bool DownstreamClient::Offers(std::string_view keyword) const {
    return std::find(keywords_.begin(), keywords_.end(), keyword) != keywords_.end();
}

DownstreamReply DownstreamClient::Fail(const std::string& why) {
    DownstreamReply reply;
    reply.failure = why;
    if (tls_ != nullptr) SSL_free(tls_);
    tls_ = nullptr;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    in_.clear();
    return reply;
}

DownstreamReply DownstreamClient::Open() {
    Close();
    deadline_ = Clock::now() + settings_.connectTimeout;
    std::string why;
    const DownstreamAddress& a = settings_.address;
    fd_ = a.unixPath.empty() ? ConnectTcp(a.host, a.port, deadline_, &why)
                             : ConnectUnix(a.unixPath, &why);
    if (fd_ < 0) return Fail(why);
    DownstreamReply greeting = ReadReply();
    if (greeting.code != 220) {
        return greeting.code == 0 ? greeting : (Close(), greeting);
    }
    const char* hello = a.protocol == DownstreamProtocol::Lmtp ? "LHLO " : "EHLO ";
    DownstreamReply ehlo = Command(hello + settings_.heloName);
    if (!ehlo.positive()) return ehlo;
    const auto remember = [this](const DownstreamReply& r) {
        keywords_.clear();
        for (size_t i = 1; i < r.lines.size(); ++i) {
            std::string word = r.lines[i].substr(4, r.lines[i].find(' ', 4) - 4);
            for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            keywords_.push_back(word);
        }
    };
    remember(ehlo);
    if (!settings_.startTls) return ehlo;
    if (!Offers("STARTTLS")) return Fail("the downstream server does not offer STARTTLS");
    DownstreamReply go = Command("STARTTLS");
    if (go.code != 220) return go.code == 0 ? go : Fail("STARTTLS refused: " + go.last());
    if (!StartTls(&why)) return Fail(why);
    ehlo = Command(hello + settings_.heloName);
    if (ehlo.positive()) remember(ehlo);
    return ehlo;
}

bool DownstreamClient::StartTls(std::string* why) {
    if (tlsContext_ == nullptr) {
        tlsContext_ = SSL_CTX_new(TLS_client_method());
        if (tlsContext_ == nullptr) {
            *why = "no TLS context";
            return false;
        }
        SSL_CTX_set_min_proto_version(tlsContext_, TLS1_2_VERSION);
        SSL_CTX_set_verify(tlsContext_, SSL_VERIFY_PEER, nullptr);
        const bool loaded = settings_.caFile.empty()
                                ? SSL_CTX_set_default_verify_paths(tlsContext_) == 1
                                : SSL_CTX_load_verify_locations(
                                      tlsContext_, settings_.caFile.c_str(), nullptr) == 1;
        if (!loaded) {
            *why = "cannot load the trusted certificates" +
                   (settings_.caFile.empty() ? std::string() : " of " + settings_.caFile);
            return false;
        }
    }
    tls_ = SSL_new(tlsContext_);
    SSL_set_fd(tls_, fd_);
    // The certificate must be the server's: its name, or its address when
    // the URL gives one (no name is sent then, as RFC 6066 has it).
    const std::string& host = settings_.address.host;
    in6_addr any{};
    const bool literal =
        inet_pton(AF_INET, host.c_str(), &any) == 1 || inet_pton(AF_INET6, host.c_str(), &any) == 1;
    if (literal) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls_), host.c_str());
    } else if (!host.empty()) {
        // SSL_set_tlsext_host_name, without its macro's C cast.
        SSL_ctrl(tls_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(host.c_str()));
        SSL_set1_host(tls_, host.c_str());
    }
    while (true) {
        ERR_clear_error();
        const int r = SSL_connect(tls_);
        if (r == 1) return true;
        const int e = SSL_get_error(tls_, r);
        if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) &&
            Wait(e == SSL_ERROR_WANT_WRITE)) {
            continue;
        }
        const long verify = SSL_get_verify_result(tls_);
        *why = verify != X509_V_OK ? std::string("the downstream certificate is not trusted: ") +
                                         X509_verify_cert_error_string(verify)
                                   : "the TLS handshake with the downstream server failed";
        return false;
    }
}

bool DownstreamClient::Wait(bool forWrite) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    return poll(&p, 1, static_cast<int>(left)) == 1;
}

// Reads or writes at most `size` bytes: the count, 0 at the peer's close, -1
// on an error or the time-out.
long DownstreamClient::Io(bool writing, void* data, size_t size) {
    while (true) {
        if (tls_ != nullptr) {
            ERR_clear_error();
            size_t done = 0;
            const int r = writing ? SSL_write_ex(tls_, data, size, &done)
                                  : SSL_read_ex(tls_, data, size, &done);
            if (r == 1) return static_cast<long>(done);
            const int e = SSL_get_error(tls_, r);
            if (e == SSL_ERROR_ZERO_RETURN) return 0;
            if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) &&
                Wait(e == SSL_ERROR_WANT_WRITE)) {
                continue;
            }
            return -1;
        }
        const ssize_t n = writing ? send(fd_, data, size, MSG_NOSIGNAL) : recv(fd_, data, size, 0);
        if (n >= 0) return n;
        if ((errno == EAGAIN || errno == EINTR) && Wait(writing)) continue;
        return -1;
    }
}

bool DownstreamClient::WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
        const long n = Io(true, const_cast<char*>(bytes.data()), bytes.size());
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool DownstreamClient::ReadLine(std::string* line) {
    while (true) {
        const size_t end = in_.find('\n');
        if (end != std::string::npos) {
            *line = in_.substr(0, end);
            if (line->ends_with('\r')) line->pop_back();
            in_.erase(0, end + 1);
            return true;
        }
        if (in_.size() > kMaxReplyLine) return false;
        char buffer[4096];
        const long n = Io(false, buffer, sizeof buffer);
        if (n <= 0) return false;
        in_.append(buffer, static_cast<size_t>(n));
    }
}

DownstreamReply DownstreamClient::ReadReply() {
    DownstreamReply reply;
    std::string line;
    while (reply.lines.size() < kMaxReplyLines) {
        if (!ReadLine(&line)) return Fail("no answer from the downstream server");
        if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
            !std::isdigit(static_cast<unsigned char>(line[1])) ||
            !std::isdigit(static_cast<unsigned char>(line[2]))) {
            return Fail("the downstream server's reply makes no sense");
        }
        reply.lines.push_back(line);
        if (line.size() == 3 || line[3] != '-') {
            reply.code = std::stoi(line.substr(0, 3));
            return reply;
        }
    }
    return Fail("the downstream server's reply is too long");
}

DownstreamReply DownstreamClient::Command(std::string_view line) {
    if (fd_ < 0) return Fail("not connected");
    deadline_ = Clock::now() + settings_.replyTimeout;
    std::string bytes(line);
    bytes += "\r\n";
    if (!WriteAll(bytes)) return Fail("the downstream server went away");
    DownstreamReply reply = ReadReply();
    if (reply.code == 421) Fail("closed by the downstream server");
    return reply;
}

std::vector<DownstreamReply> DownstreamClient::SendData(int file, off_t offset, size_t replies) {
    std::vector<DownstreamReply> out;
    if (file < 0) {
        out.push_back(Fail("the message file cannot be read"));
        return out;
    }
    DownstreamReply go = Command("DATA");
    if (go.code != 354) {
        close(file);
        out.push_back(go);
        return out;
    }
    // Each line that starts with a dot gets one more; the end is CR LF . CR LF.
    bool lineStart = true;
    char last = '\n';
    char buffer[65536];
    std::string chunk;
    ssize_t n;
    bool written = true;
    while (written && (n = pread(file, buffer, sizeof buffer, offset)) > 0) {
        offset += n;
        chunk.clear();
        for (ssize_t i = 0; i < n; ++i) {
            if (lineStart && buffer[i] == '.') chunk += '.';
            chunk += buffer[i];
            lineStart = buffer[i] == '\n';
        }
        last = buffer[n - 1];
        deadline_ = Clock::now() + settings_.replyTimeout;
        written = WriteAll(chunk);
    }
    close(file);
    if (!written || n < 0) {
        out.push_back(
            Fail(written ? "the message file cannot be read" : "the downstream server went away"));
        return out;
    }
    deadline_ = Clock::now() + settings_.replyTimeout;
    if (!WriteAll(last == '\n' ? ".\r\n" : "\r\n.\r\n")) {
        out.push_back(Fail("the downstream server went away"));
        return out;
    }
    const size_t count = settings_.address.protocol == DownstreamProtocol::Lmtp ? replies : 1;
    for (size_t i = 0; i < std::max<size_t>(count, 1); ++i) {
        deadline_ = Clock::now() + settings_.replyTimeout;
        out.push_back(ReadReply());
        if (out.back().code == 0) break;
    }
    return out;
}

void DownstreamClient::Close() {
    if (fd_ >= 0) {
        deadline_ = Clock::now() + std::chrono::milliseconds(2000);
        if (WriteAll("QUIT\r\n")) ReadReply();
        if (tls_ != nullptr) SSL_shutdown(tls_);
    }
    Fail("closed");
}

}  // namespace ovt::host
