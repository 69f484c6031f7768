// A client of the downstream SMTP or LMTP server, on the thread that uses
// it: blocking calls, each bounded by a time-out, over TCP or a Unix socket,
// with STARTTLS (the certificate and the name checked) when asked for.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ovt::host {

enum class DownstreamProtocol { Smtp, Lmtp };

struct DownstreamAddress {
    DownstreamProtocol protocol = DownstreamProtocol::Smtp;
    std::string host;      // TCP: a name or an address
    int port = 0;          // TCP
    std::string unixPath;  // set for lmtp:unix:PATH
};

// Parses smtp://HOST:PORT, lmtp://HOST:PORT and lmtp:unix:PATH ([v6] in
// brackets); false with a message for anything else.
bool ParseDownstreamUrl(std::string_view url, DownstreamAddress* out, std::string* error);

struct DownstreamSettings {
    DownstreamAddress address;
    std::string heloName;  // what EHLO/LHLO says
    bool startTls = false;
    std::string caFile;  // empty: the system's trust store
    std::chrono::milliseconds connectTimeout{10000};
    std::chrono::milliseconds replyTimeout{60000};
};

// A reply: its code and its lines without CR LF (the last is the reply's
// own text line, "250 2.1.0 Ok").
struct DownstreamReply {
    int code = 0;  // 0: no reply (the connection failed or timed out)
    std::vector<std::string> lines;
    std::string failure;  // why there is no reply

    bool positive() const { return code >= 200 && code < 400; }
    std::string last() const { return lines.empty() ? std::string() : lines.back(); }
};

class DownstreamClient {
  public:
    explicit DownstreamClient(const DownstreamSettings& settings);
    ~DownstreamClient();
    DownstreamClient(const DownstreamClient&) = delete;
    DownstreamClient& operator=(const DownstreamClient&) = delete;

    // Connects, reads the greeting, says EHLO (LHLO for LMTP) and, when asked,
    // STARTTLS and EHLO again. The reply that ended the opening: a positive
    // one when the client is ready for MAIL.
    DownstreamReply Open();
    bool open() const { return fd_ >= 0; }
    bool Offers(std::string_view keyword) const;  // an EHLO keyword, upper case

    // One command line (without CR LF) and its reply.
    DownstreamReply Command(std::string_view line);
    // The message from the file `file` (closed here) at `offset`, dot-stuffed
    // and ended with ".": one reply for SMTP; for LMTP `replies` replies, one
    // per accepted recipient.
    std::vector<DownstreamReply> SendData(int file, off_t offset, size_t replies);
    void Close();  // QUIT when open, then the close

  private:
    bool WriteAll(std::string_view bytes);
    DownstreamReply ReadReply();
    bool ReadLine(std::string* line);
    long Io(bool writing, void* data, size_t size);
    bool Wait(bool forWrite);
    DownstreamReply Fail(const std::string& why);
    bool StartTls(std::string* why);

    const DownstreamSettings& settings_;
    int fd_ = -1;
    SSL_CTX* tlsContext_ = nullptr;
    SSL* tls_ = nullptr;
    std::string in_;
    std::vector<std::string> keywords_;
    std::chrono::steady_clock::time_point deadline_;
};

}  // namespace ovt::host
