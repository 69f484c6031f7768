// The server side of a TLS connection fed with arbitrary bytes over a socket
// pair: instead of a client hello, or after a handshake completed with an
// in-process OpenSSL client, either as raw bytes on the socket or as the
// client's plaintext.
//
// Input: one byte choosing the case, then the bytes.
//   0: the bytes are all the server receives, in place of a handshake;
//   1: a handshake, then the bytes raw on the socket: nothing of them may
//      come out as plaintext;
//   2: a handshake, then the bytes as the client's plaintext, which must come
//      out exactly, with the server's replies reaching the client.
#include <fcntl.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "net/tls/tls_channel.h"
#include "net/tls/tls_context.h"
#include "tls/test_pki.h"

namespace {

using ovt::net::tls::TlsChannel;
using ovt::net::tls::TlsContext;
using ovt::net::tls::TlsResult;
using TlsSendRange = ovt::platform::SendRange;
using ovt::net::IoStatus;

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "TLS transport check failed: %s\n", what);
        std::abort();
    }
}

struct Fixture {
    std::unique_ptr<TlsContext> server;
    SSL_CTX* client = nullptr;
};

const Fixture& Shared() {
    static const Fixture fixture = [] {
        signal(SIGPIPE, SIG_IGN);
        const char* base = std::getenv("TMPDIR");
        std::string dir = std::string(base != nullptr && *base ? base : "/tmp") + "/tlsfuzz.XXXXXX";
        Check(mkdtemp(dir.data()) != nullptr, "a directory for the identity");
        ovt::tlstest::Identity id =
            ovt::tlstest::WriteIdentity(dir, "server", ovt::tlstest::KeyKind::kEcdsaP256);
        Fixture f;
        std::string error;
        f.server = TlsContext::Load(id.certificateFile, id.keyFile, error);
        Check(f.server != nullptr, "the server context loads");
        unlink(id.certificateFile.c_str());
        unlink(id.keyFile.c_str());
        rmdir(dir.c_str());
        f.client = SSL_CTX_new(TLS_client_method());
        Check(f.client != nullptr, "the client context");
        return f;
    }();
    return fixture;
}

struct Pair {
    int server = -1, client = -1;
    Pair() {
        int fds[2];
        Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0, "a socket pair");
        server = fds[0];
        client = fds[1];
    }
    ~Pair() {
        close(server);
        if (client >= 0) close(client);
    }
};

// Runs both handshakes; the rounds are bounded since both ends are in memory.
bool Handshake(TlsChannel& server, SSL* client) {
    bool serverDone = false, clientDone = false;
    for (int round = 0; round < 100 && !(serverDone && clientDone); ++round) {
        if (!serverDone) {
            const TlsResult r = server.Handshake();
            if (!r.blocked()) {
                Check(r.status == IoStatus::Done, "an honest handshake completes");
                serverDone = true;
            }
        }
        if (!clientDone) {
            const int r = SSL_do_handshake(client);
            if (r == 1) clientDone = true;
            Check(r == 1 || SSL_get_error(client, r) == SSL_ERROR_WANT_READ, "client handshake");
        }
    }
    return serverDone && clientDone;
}

// Reads until the channel waits or ends; the plaintext that came out.
std::string Drain(TlsChannel& server, TlsResult& last) {
    std::string out;
    char buffer[1000];
    for (int round = 0; round < 100000; ++round) {
        last = server.Receive(buffer, sizeof buffer);
        Check(last.bytes <= sizeof buffer, "a read stays in its buffer");
        out.append(buffer, last.bytes);
        Check(last.status == IoStatus::Done || last.bytes == 0, "bytes only with done");
        if (last.status != IoStatus::Done) break;
    }
    Check(last.status != IoStatus::Failed || !last.error.empty(), "a failure is described");
    Check(last.status != IoStatus::Done, "reading ends");
    return out;
}

void WriteRaw(int fd, const uint8_t* data, size_t size) {
    Check(write(fd, data, size) == static_cast<ssize_t>(size), "the socket takes the input");
}

void AfterTheEnd(TlsChannel& server, const TlsResult& last) {
    const bool dead = last.status == IoStatus::Failed || last.status == IoStatus::Vanished;
    const TlsSendRange reply[] = {{"250 OK\r\n", 8}};
    const TlsResult sent = server.Send(reply, 1);
    if (dead) Check(sent.status == IoStatus::Failed, "a dead channel sends nothing");
    const TlsResult closed = server.Close();
    Check(closed.status != IoStatus::Failed || !dead, "closing a dead channel is quiet");
    Check(!server.HasBufferedInput() || !dead, "a dead channel holds no input");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Fixture& shared = Shared();
    const int choice = data[0] % 3;
    ++data;
    --size;

    Pair pair;
    TlsChannel server(*shared.server, pair.server);
    if (choice == 0) {
        WriteRaw(pair.client, data, size);
        shutdown(pair.client, SHUT_WR);
        TlsResult last = server.Handshake();
        Check(last.status != IoStatus::Done, "no handshake completes from one side's bytes");
        Check(!server.handshake_done() && *server.protocol() == '\0',
              "no protocol without a handshake");
        std::string out = Drain(server, last);
        Check(out.empty(), "no plaintext without a handshake");
        AfterTheEnd(server, last);
        return 0;
    }

    SSL* client = SSL_new(shared.client);
    Check(client != nullptr, "a client");
    SSL_set_fd(client, pair.client);
    SSL_set_connect_state(client);
    Check(Handshake(server, client), "the handshake completes");
    Check(server.handshake_done() && *server.cipher() != '\0', "names after the handshake");

    TlsResult last;
    if (choice == 1) {
        WriteRaw(pair.client, data, size);
        const std::string out = Drain(server, last);
        Check(out.empty(), "raw bytes never come out as plaintext");
    } else {
        size_t written = 0;
        Check(size == 0 || (SSL_write_ex(client, data, size, &written) == 1 && written == size),
              "the client sends its plaintext");
        SSL_shutdown(client);
        const std::string out = Drain(server, last);
        Check(
            out.size() == size &&
                (size == 0 || out.compare(0, size, reinterpret_cast<const char*>(data), size) == 0),
            "the plaintext comes out exactly");
        Check(last.status == IoStatus::Closed, "close_notify ends the stream");
        const TlsSendRange replies[] = {{"250-first\r\n", 11}, {"250 last\r\n", 10}};
        Check(server.Send(replies, 2).bytes == 21, "the replies go out");
        Check(server.Close().status == IoStatus::Done, "our close_notify goes out");
        std::string got;
        char buffer[64];
        size_t n = 0;
        while (SSL_read_ex(client, buffer, sizeof buffer, &n) == 1) got.append(buffer, n);
        Check(got == "250-first\r\n250 last\r\n", "the client reads the replies");
        Check(SSL_get_error(client, 0) == SSL_ERROR_ZERO_RETURN, "the client sees close_notify");
    }
    AfterTheEnd(server, last);
    SSL_free(client);
    return 0;
}
