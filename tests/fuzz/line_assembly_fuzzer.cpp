// The connection's line assembly and send queue, over a socket pair.
//
// Arbitrary bytes reach the connection in pieces of varying sizes; the lines
// it hands on are compared with the lines the byte stream holds (split at
// LF, one CR before it removed, cut at 32700 bytes, counted up to a NUL).
// A line "#n" (one to five digits) asks for the n bytes after it as octets,
// which must come exactly as the stream holds them.
// The owner sometimes says stop, which leaves the rest for the next read, and
// sometimes answers with text of varying length; the peer must receive every
// answer whole and in order, also when the network takes it only in part.
//
// Input: byte 0 steers the piece sizes, byte 1 how often the owner stops,
// byte 2 how often it answers; the rest is the byte stream.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/connection.h"
#include "ovt/message_loop.h"

namespace {

using ovt::net::Connection;
using ovt::net::ConnectionOwner;

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "line assembly check failed: %s\n", what);
        std::abort();
    }
}

struct Line {
    std::string bytes;
    bool crlf;
};

// The octets a handed-on line asks for after it ("#n"), or 0.
size_t OctetsAskedFor(const std::string& line) {
    if (line.size() < 2 || line.size() > 6 || line[0] != '#') return 0;
    size_t n = 0;
    for (size_t i = 1; i < line.size(); ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        n = n * 10 + static_cast<size_t>(line[i] - '0');
    }
    return n;
}

// The lines of a byte stream, as the connection must hand them on, and the
// octets asked for between them.
std::vector<Line> ModelLines(const std::string& stream, std::string* octets) {
    std::vector<Line> lines;
    size_t start = 0;
    for (;;) {
        const size_t lf = stream.find('\n', start);
        if (lf == std::string::npos) break;
        std::string line = stream.substr(start, lf - start);
        const bool crlf = !line.empty() && line.back() == '\r';
        if (crlf) line.pop_back();
        if (line.size() > static_cast<size_t>(Connection::kMaxLine)) {
            line.resize(Connection::kMaxLine);
        }
        line.resize(strnlen(line.c_str(), line.size()));
        lines.push_back({line, crlf});
        start = lf + 1;
        const size_t asked = OctetsAskedFor(line);
        const size_t taken = asked < stream.size() - start ? asked : stream.size() - start;
        octets->append(stream, start, taken);
        start += taken;
    }
    return lines;
}

// A small generator for the choices, so that one byte of input steers many.
struct Choices {
    uint32_t state;
    uint32_t Next() {
        state = state * 1103515245u + 12345u;
        return state >> 16;
    }
};

class Owner final : public ConnectionOwner {
  public:
    Owner(uint8_t stopEvery, uint8_t answerEvery, uint32_t start)
        : stopEvery_(stopEvery), answerEvery_(answerEvery), choices_{start} {}

    bool LineReceived(char* line, int32_t length, bool crlf, Connection* connection) override {
        Check(holds_ > 0, "a line comes inside the connection's hold");
        Check(length >= 0 && line[length] == '\0', "the line is NUL-terminated at its length");
        Check(strnlen(line, static_cast<size_t>(length)) == static_cast<size_t>(length),
              "the length counts up to the first NUL");
        lines.push_back({std::string(line, static_cast<size_t>(length)), crlf});
        if (const size_t asked = OctetsAskedFor(lines.back().bytes)) connection->TakeOctets(asked);
        if (answerEvery_ != 0 && choices_.Next() % answerEvery_ == 0) {
            // Answers of up to 16 KiB, more than the socket takes at once.
            std::string answer(choices_.Next() % 16384, static_cast<char>('a' + lines.size() % 26));
            if (!answer.empty()) answer[0] = '<';
            answers += answer;
            connection->SendText(answer.c_str());
        }
        return stopEvery_ == 0 || choices_.Next() % stopEvery_ != 0;
    }
    bool OctetsReceived(const char* data, size_t length, bool, Connection*) override {
        Check(holds_ > 0, "octets come inside the connection's hold");
        octets.append(data, length);
        return stopEvery_ == 0 || choices_.Next() % stopEvery_ != 0;
    }
    void SendCompleted(int32_t, Connection*) override { ++completions; }
    void ConnectionClosed(int32_t, Connection*) override {}
    void TimerFired(uint32_t, Connection*) override {}
    void HoldForCallback() override { ++holds_; }
    void ReleaseAfterCallback() override {
        Check(holds_ > 0, "holds and releases balance");
        --holds_;
    }
    int holds() const { return holds_; }

    std::vector<Line> lines;
    std::string octets;
    std::string answers;
    int completions = 0;

  private:
    uint8_t stopEvery_;
    uint8_t answerEvery_;
    Choices choices_;
    int holds_ = 0;
};

size_t Unread(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

// Reads what the peer has been sent.
void DrainPeer(int peer, std::string* into) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(peer, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0) return;
        into->append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    Choices pieces{data[0]};
    const std::string stream(reinterpret_cast<const char*>(data + 3), size - 3);

    int pair[2];
    Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0,
          "socketpair");
    const int small = 4096;  // so that larger answers go out in part
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    Owner owner(data[1] % 8, data[2] % 4, data[0] | (data[1] << 8) | (data[2] << 16));
    std::string received;  // what the peer got
    {
        Connection connection(&owner);
        connection.handle = pair[0];
        connection.OnWrite(0);  // sending may proceed

        size_t offset = 0;
        while (offset < stream.size() || Unread(pair[0]) > 0) {
            if (offset < stream.size() && Unread(pair[0]) < 65536) {
                size_t piece = 1 + pieces.Next() % 20000;
                if (piece > stream.size() - offset) piece = stream.size() - offset;
                const ssize_t n = ::send(pair[1], stream.data() + offset, piece, MSG_NOSIGNAL);
                if (n > 0) offset += static_cast<size_t>(n);
            }
            connection.OnRead(0);
            DrainPeer(pair[1], &received);
            connection.OnWrite(0);  // space may have freed
        }
        // Lines the owner left waiting come with further reads that find
        // nothing new (once the peer has taken enough of the answers: reading
        // waits while too many are unsent).
        std::string expectedOctets;
        const std::vector<Line> expected = ModelLines(stream, &expectedOctets);
        for (size_t spins = 0;
             owner.lines.size() < expected.size() || owner.octets.size() < expectedOctets.size();
             ++spins) {
            Check(spins <= 2 * expected.size() + 100000, "waiting lines are handed on");
            connection.OnRead(0);
            DrainPeer(pair[1], &received);
            connection.OnWrite(0);
        }
        Check(owner.lines.size() == expected.size(), "as many lines as the stream holds");
        for (size_t i = 0; i < expected.size(); ++i) {
            Check(owner.lines[i].bytes == expected[i].bytes, "line content");
            Check(owner.lines[i].crlf == expected[i].crlf, "line end");
        }
        Check(owner.octets == expectedOctets, "octets exactly as the stream holds them");
        Check(owner.holds() == 0, "no hold is left");
        Check(connection.upload_count() == static_cast<int32_t>(stream.size()),
              "every received byte is counted");

        // Every answer arrives whole and in order.
        for (size_t spins = 0; received.size() < owner.answers.size(); ++spins) {
            Check(spins < 100000, "the answers are sent");
            connection.OnWrite(0);
            DrainPeer(pair[1], &received);
        }
        Check(received == owner.answers, "answers whole and in order");
        Check(connection.download_count() == static_cast<int32_t>(owner.answers.size()),
              "every sent byte is counted");
        Check(connection.receive_buffer().capacity() <= 256 * 1024 || data[1] % 8 != 0,
              "without stops the buffer stays small");
    }
    ::close(pair[1]);
    PumpMessages(0);  // nothing is queued for the destroyed connection's window
    return 0;
}
