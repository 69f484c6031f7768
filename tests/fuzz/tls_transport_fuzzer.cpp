// The server side of a TLS connection, driven by a small program that the
// input spells out, over a socket pair; the channel is used directly or
// through the transport a connection sees it by.
//
// The first byte chooses the setting:
//   bits 0-1  0: no client: the rest is records the server receives in place
//                of a handshake, in chunks (a length byte, 0 for 256, then the
//                bytes), each followed by a handshake step, so that a record
//                may come in pieces;
//             1, 2, 3: an in-process OpenSSL client offering TLS 1.3, TLS 1.2
//                only, or TLS 1.3 resuming the last session a client got;
//   bit 2     small socket buffers, so that the server's sends are refused
//             and taken in part;
//   without a client, bit 3: through the transport; bit 4: the records
//             are ClientHellos the harness builds from the input (see
//             BuiltHello), each in one or two records, whole or in pieces;
//   with one, bits 3-5: the groups the client offers (some need a
//             HelloRetryRequest), bits 6-7: the cipher suites it offers.
// With a client, the second byte has its options (bit 0: 512-byte records,
// bit 1: a server name, bit 2: ALPN, bit 3: through the transport) and the
// rest is operations (one byte, then their arguments; see the switch).
// The client's records do not go to the server on their own: they wait in a
// queue that operations deliver (whole or in fragments), cut, corrupt or
// extend with raw bytes, so that the server sees every order and split of
// real records, alerts, KeyUpdates, renegotiation attempts and close_notify.
// The server's records go to the client whenever it reads.
//
// What must hold: the server's plaintext is always a prefix of what the
// client sent (a corrupted or injected record never comes out as data); a
// failed channel stays failed; and when nothing was tampered with, every
// byte the client sent and every reply the server sent arrive whole.
// tests/fuzz/make_tls_corpus.py writes the seed corpus.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "net/tls/tls_channel.h"
#include "net/tls/tls_context.h"
#include "net/tls/tls_transport.h"
#include "tls/test_pki.h"

namespace {

using ovt::net::IoResult;
using ovt::net::IoStatus;
using ovt::net::tls::TlsChannel;
using ovt::net::tls::TlsContext;
using ovt::net::tls::TlsResult;
using ovt::net::tls::TlsTransport;
using SendRange = ovt::platform::SendRange;

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "TLS transport check failed: %s\n", what);
        std::abort();
    }
}

struct Fixture {
    std::unique_ptr<TlsContext> server;
    SSL_CTX* client13 = nullptr;
    SSL_CTX* client12 = nullptr;
    SSL_SESSION* lastSession = nullptr;  // the last resumable session a client got
};

SSL_CTX* ClientContext(int maxVersion) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    Check(ctx != nullptr, "a client context");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, maxVersion);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // Renegotiation is the server's to refuse; the client may ask.
    SSL_CTX_clear_options(ctx, SSL_OP_NO_RENEGOTIATION);
    return ctx;
}

Fixture& Shared() {
    static Fixture fixture = [] {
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
        f.client13 = ClientContext(0);
        f.client12 = ClientContext(TLS1_2_VERSION);
        return f;
    }();
    return fixture;
}

// The input, read front to back; past its end every byte is 0.
struct Input {
    const uint8_t* data;
    size_t size;
    bool empty() const { return size == 0; }
    uint8_t Byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    // Up to `max` bytes (fewer at the end).
    std::string Bytes(size_t max) {
        const size_t n = std::min(max, size);
        std::string out(reinterpret_cast<const char*>(data), n);
        data += n;
        size -= n;
        return out;
    }
};

struct Pair {
    int server = -1, client = -1;
    explicit Pair(bool smallBuffers) {
        int fds[2];
        Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0, "a socket pair");
        server = fds[0];
        client = fds[1];
        if (smallBuffers) {
            for (int fd : fds) {
                int size = 2048;
                setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
                setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            }
        }
    }
    ~Pair() {
        close(server);
        if (client >= 0) close(client);
    }
};

// Writes what the socket takes now; how much that was.
size_t WriteRaw(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    return at;
}

bool StartsWith(const std::string& whole, const std::string& part) {
    return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

// The checks every result of the channel must pass.
void CheckResult(const TlsResult& r, size_t capacity) {
    Check(r.bytes <= capacity, "a result counts no more than it was given");
    Check(r.status != IoStatus::Failed || !r.error.empty(), "a failure is described");
}

// The server's end: the channel, used directly or through the transport a
// connection sees it by, and what came out of it.
struct Server {
    std::unique_ptr<TlsChannel> direct;
    std::unique_ptr<TlsTransport> transport;
    std::string received;  // plaintext that came out
    std::string unsent;    // replies the channel has not taken yet
    std::string sent;      // replies the channel took
    bool failed = false;   // failed or vanished: dead from then on
    bool peerClosed = false;
    size_t capacity = 1000;  // of the next reads
    int secured = 0;         // calls of the transport's callback

    Server(const TlsContext& context, int fd, bool throughTransport) {
        if (!throughTransport) {
            direct = std::make_unique<TlsChannel>(context, fd);
            return;
        }
        transport = std::make_unique<TlsTransport>(
            context, fd, [this](const char* protocol, const char* cipher) {
                ++secured;
                Check(std::string(protocol) == channel().protocol() &&
                          std::string(cipher) == channel().cipher(),
                      "the callback names the handshake's protocol and cipher");
            });
    }
    const TlsChannel& channel() const { return transport ? transport->channel() : *direct; }

    // The transport's results as the channel's (the transport carries no text).
    static TlsResult FromTransport(IoStatus status, size_t bytes) {
        return {status, bytes, status == IoStatus::Failed ? "the transport failed" : ""};
    }
    TlsResult Handshake() {
        if (direct) return direct->Handshake();
        TlsResult r = FromTransport(transport->Handshake(), 0);
        Check(secured == (channel().handshake_done() ? 1 : 0),
              "the callback comes once, when the handshake completes");
        return r;
    }
    TlsResult Receive(char* into, size_t room) {
        if (direct) return direct->Receive(into, room);
        const IoResult r = transport->Receive(into, room);
        Check(r.status != IoStatus::Done || r.bytes > 0, "a read of nothing is never done");
        return FromTransport(r.status, r.bytes);
    }
    TlsResult Send(const SendRange* ranges, size_t count) {
        if (direct) return direct->Send(ranges, count);
        const IoResult r = transport->Send(ranges, count);
        return FromTransport(r.status, r.bytes);
    }
    TlsResult Close() {
        if (direct) return direct->Close();
        transport->Shutdown();
        return {};
    }
    bool HasBufferedInput() const {
        return direct ? direct->HasBufferedInput() : transport->HasBufferedInput();
    }

    // Close on a dead channel is quiet (kDone); every other call fails.
    void Note(const TlsResult& r, bool closing = false) {
        if (failed && !closing) Check(r.status == IoStatus::Failed, "a dead channel stays dead");
        if (failed && closing) Check(r.status == IoStatus::Done, "closing a dead channel is quiet");
        if (r.status == IoStatus::Failed || r.status == IoStatus::Vanished) failed = true;
        if (r.status == IoStatus::Closed) peerClosed = true;
    }

    // A handshake step, then reads while they bring data.
    void Step() {
        if (!channel().handshake_done()) {
            const TlsResult r = Handshake();
            CheckResult(r, 0);
            Note(r);
            if (r.status != IoStatus::Done) return;
            Check(*channel().protocol() != '\0' && *channel().cipher() != '\0',
                  "names once the handshake is done");
        }
        std::string buffer(capacity, '\0');
        for (int round = 0; round < 1000; ++round) {
            const TlsResult r = Receive(buffer.data(), buffer.size());
            CheckResult(r, buffer.size());
            Note(r);
            Check(r.status == IoStatus::Done || r.bytes == 0, "bytes only with done");
            received.append(buffer, 0, r.bytes);
            if (r.status != IoStatus::Done || r.bytes == 0) break;
        }
        Flush();
    }

    // Offers the unsent replies again, as the send queue does.
    void Flush() {
        if (unsent.empty() || failed) return;
        // In up to three ranges, so that small ones are joined into a record.
        const size_t a = unsent.size() / 3, b = unsent.size() / 2;
        const SendRange ranges[] = {
            {unsent.data(), a}, {unsent.data() + a, b - a}, {unsent.data() + b, unsent.size() - b}};
        const TlsResult r = Send(ranges, 3);
        CheckResult(r, unsent.size());
        Note(r);
        sent += unsent.substr(0, r.bytes);
        unsent.erase(0, r.bytes);
    }
};

// The client's end: an OpenSSL client over memory buffers, its records
// queued for the operations to deliver.
struct Client {
    SSL* ssl = nullptr;
    BIO* in = nullptr;   // the server's records, fed from the socket
    BIO* out = nullptr;  // the client's records, taken into `queue`
    std::string queue;
    std::string sent;      // plaintext the server was sent
    std::string received;  // plaintext the client read
    size_t wire = 0;       // bytes taken from the socket
    bool failed = false;
    bool shutDown = false;    // the client sent close_notify
    bool peerClosed = false;  // the server's close_notify came

    Client(SSL_CTX* ctx, const char* groups, const char* ciphers, bool resume, uint8_t options) {
        ssl = SSL_new(ctx);
        Check(ssl != nullptr, "a client");
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        Check(in != nullptr && out != nullptr, "memory buffers");
        BIO_set_mem_eof_return(in, -1);  // empty means "wait", not "closed"
        SSL_set_bio(ssl, in, out);
        SSL_set_connect_state(ssl);
        // SSL_set1_groups_list, without its macro's cast of the const away.
        SSL_ctrl(ssl, SSL_CTRL_SET_GROUPS_LIST, 0, const_cast<char*>(groups));
        if (ciphers != nullptr) {
            SSL_set_cipher_list(ssl, ciphers);
            SSL_set_ciphersuites(ssl, ciphers);
        }
        if ((options & 1) != 0)
            SSL_set_tlsext_max_fragment_length(ssl, TLSEXT_max_fragment_length_512);
        if ((options & 2) != 0) SSL_set_tlsext_host_name(ssl, "mail.example.org");
        if ((options & 4) != 0) {
            static const unsigned char kAlpn[] = {4, 's', 'm', 't', 'p'};
            SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn);
        }
        SSL_SESSION* last = Shared().lastSession;
        if (resume && last != nullptr) SSL_set_session(ssl, last);
    }
    ~Client() { SSL_free(ssl); }

    void Collect() {
        char buffer[4096];
        int n;
        while ((n = BIO_read(out, buffer, sizeof buffer)) > 0) queue.append(buffer, n);
    }

    void Settle(int result) {
        if (result == 1) return;
        const int e = SSL_get_error(ssl, result);
        if (e == SSL_ERROR_ZERO_RETURN) {
            peerClosed = true;
        } else if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            failed = true;
        }
        ERR_clear_error();
    }

    // Takes what the server sent, then handshakes or reads.
    void Step(int fd) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) {
            BIO_write(in, buffer, static_cast<int>(n));
            wire += static_cast<size_t>(n);
        }
        if (!failed) {
            if (!SSL_is_init_finished(ssl)) {
                Settle(SSL_do_handshake(ssl));
            }
            if (!failed && SSL_is_init_finished(ssl)) {
                size_t got = 0;
                while (SSL_read_ex(ssl, buffer, sizeof buffer, &got) == 1)
                    received.append(buffer, got);
                Settle(0);
            }
        }
        Collect();
    }

    void Write(const std::string& bytes) {
        if (failed || shutDown || bytes.empty() || !SSL_is_init_finished(ssl)) return;
        size_t written = 0;
        if (SSL_write_ex(ssl, bytes.data(), bytes.size(), &written) == 1) {
            sent += bytes.substr(0, written);
        } else {
            Settle(0);
        }
        Collect();
    }
};

// Raw records in place of a handshake: nothing may complete or come out.
// A TLS record of `type` around `body`.
std::string Record(uint8_t type, const std::string& body) {
    const std::string header = {static_cast<char>(type), 3, 3, static_cast<char>(body.size() >> 8),
                                static_cast<char>(body.size() & 0xFF)};
    return header + body;
}

void Put16(std::string& out, size_t value) {
    out += static_cast<char>(value >> 8 & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

// A length-prefixed block (`width` bytes of length).
std::string Block(const std::string& body, int width) {
    std::string out;
    if (width == 3) out += static_cast<char>(body.size() >> 16 & 0xFF);
    if (width >= 2) out += static_cast<char>(body.size() >> 8 & 0xFF);
    out += static_cast<char>(body.size() & 0xFF);
    return out + body;
}

std::string Extension(uint16_t type, const std::string& body) {
    std::string out;
    Put16(out, type);
    return out + Block(body, 2);
}

// A group code point: one of the usual ones, or two bytes of the input.
uint16_t GroupId(Input& in) {
    static const uint16_t kIds[] = {29, 23, 24, 25, 30, 256, 257, 0x11EC};
    const uint8_t pick = in.Byte();
    if (pick < 240) return kIds[pick % std::size(kIds)];
    const uint16_t high = in.Byte();
    return static_cast<uint16_t>(high << 8 | in.Byte());
}

// The length of a key share in `group`, as the group has it.
size_t ShareLength(uint16_t group) {
    switch (group) {
        case 29:
            return 32;
        case 30:
            return 56;
        case 23:
            return 65;
        case 24:
            return 97;
        case 25:
            return 133;
        default:
            return 16;
    }
}

// A ClientHello whose structure is sound while its choices come from the
// input: versions, groups and key shares (in any agreement or none), suites,
// a server name, PSK modes, a session id, extra bytes. It reaches what a
// server decides from a hello, such as its choice of group.
std::string BuiltHello(Input& in) {
    const uint8_t flags = in.Byte();
    std::string extensions;
    if (flags & 1) extensions += Extension(43, Block(std::string("\x03\x04\x03\x03", 4), 1));
    if (flags & 2)
        extensions += Extension(0, Block(std::string(1, '\0') + Block("mail.example.org", 2), 2));
    std::string groups;
    for (int n = in.Byte() % 6; n > 0; --n) Put16(groups, GroupId(in));
    if (!groups.empty() || (flags & 4)) extensions += Extension(10, Block(groups, 2));
    if (flags & 8) {
        std::string shares;
        for (int n = in.Byte() % 4; n > 0; --n) {
            const uint16_t group = GroupId(in);
            const uint8_t given = in.Byte();
            const size_t length = given == 0 ? ShareLength(group) : given;
            std::string share(length, '\0');
            const std::string bytes = in.Bytes(std::min<size_t>(length, 8));
            share.replace(0, bytes.size(), bytes);
            if (group == 23 && !share.empty()) share[0] = 4;  // an uncompressed point
            Put16(shares, group);
            shares += Block(share, 2);
        }
        extensions += Extension(51, Block(shares, 2));
    }
    // Signature algorithms: ECDSA P-256 with SHA-256, RSA-PSS, RSA PKCS#1.
    extensions += Extension(13, Block(std::string("\x04\x03\x08\x04\x04\x01", 6), 2));
    if (flags & 16) extensions += Extension(45, Block(std::string("\x01", 1), 1));
    if (flags & 32) extensions += Extension(in.Byte(), in.Bytes(in.Byte() % 16));
    static const uint16_t kSuites[] = {0x1301, 0x1302, 0x1303, 0xC02B,
                                       0xC02F, 0xCCA9, 0x009C, 0x00FF};
    std::string suites;
    const uint8_t chosen = in.Byte() | 1;
    for (size_t i = 0; i < std::size(kSuites); ++i) {
        if (chosen & (1u << i)) Put16(suites, kSuites[i]);
    }
    std::string body = "\x03\x03" + std::string(32, 'r');
    body += Block((flags & 64) ? std::string(32, 's') : std::string(), 1);
    body += Block(suites, 2);
    body += Block(std::string("\0", 1), 1);  // no compression
    body += Block(extensions, 2);
    return std::string("\x01", 1) + Block(body, 3);
}

void RunWithoutClient(const Fixture& shared, Input& in, uint8_t setting) {
    Pair pair((setting & 4) != 0);
    Server server(*shared.server, pair.server, (setting & 8) != 0);
    const bool built = (setting & 16) != 0;
    char drop[4096];
    while (!in.empty()) {
        if (built) {
            // A built hello (a second one answers a HelloRetryRequest), in one
            // record or two, whole or in pieces.
            const uint8_t how = in.Byte();
            const std::string hello = BuiltHello(in);
            std::string records = Record(22, hello);
            if (how & 1) {
                const size_t half = hello.size() / 2;
                records = Record(22, hello.substr(0, half)) + Record(22, hello.substr(half));
            }
            const size_t piece = (how & 2) ? 1 + how % 7 : records.size();
            for (size_t at = 0; at < records.size(); at += piece) {
                WriteRaw(pair.client, records.substr(at, piece));
                server.Step();
            }
        } else {
            size_t length = in.Byte();
            if (length == 0) length = 256;
            WriteRaw(pair.client, in.Bytes(length));
            server.Step();
        }
        while (read(pair.client, drop, sizeof drop) > 0) {
        }
    }
    shutdown(pair.client, SHUT_WR);
    server.Step();
    Check(!server.channel().handshake_done() && *server.channel().protocol() == '\0',
          "no handshake completes from one side's bytes");
    Check(server.received.empty(), "no plaintext without a handshake");
    const SendRange reply[] = {{"250 OK\r\n", 8}};
    const TlsResult sent = server.Send(reply, 1);
    if (server.failed) Check(sent.status == IoStatus::Failed, "a dead channel sends nothing");
    server.Close();
    Check(!server.failed || !server.HasBufferedInput(), "a dead channel holds no input");
}

const char* const kGroups[] = {"X25519",       "P-256", "P-384:X25519", "P-521:P-256",
                               "X25519:P-384", "P-384", "X448:P-256",   "ffdhe2048:X25519"};
const char* const kCiphers[] = {nullptr,
                                "TLS_CHACHA20_POLY1305_SHA256:ECDHE-ECDSA-CHACHA20-POLY1305",
                                "TLS_AES_128_GCM_SHA256:ECDHE-ECDSA-AES128-GCM-SHA256",
                                "TLS_AES_256_GCM_SHA384:ECDHE-ECDSA-AES256-GCM-SHA384"};

void RunWithClient(Fixture& shared, Input& in, uint8_t setting) {
    const int mode = setting & 3;
    const uint8_t options = in.Byte();
    Pair pair((setting & 4) != 0);
    Server server(*shared.server, pair.server, (options & 8) != 0);
    Client client(mode == 2 ? shared.client12 : shared.client13, kGroups[(setting >> 3) & 7],
                  kCiphers[setting >> 6], mode == 3, options);
    bool tampered = false;

    // What the socket does not take stays queued.
    const auto deliver = [&](size_t n) {
        n = std::min(n, client.queue.size());
        client.queue.erase(0, WriteRaw(pair.client, client.queue.substr(0, n)));
        server.Step();
        client.Step(pair.client);
    };
    client.Step(pair.client);  // the ClientHello
    for (int op = 0; !in.empty() && op < 200; ++op) {
        switch (in.Byte() % 15) {
            case 0:  // deliver everything queued
                deliver(client.queue.size());
                break;
            case 1:  // deliver a fragment
                deliver(1 + in.Byte() % 64);
                break;
            case 2: {  // the client writes
                const size_t length = in.Byte();
                client.Write(length < 200 ? in.Bytes(length) : std::string(length * 100, 'x'));
                break;
            }
            case 3:  // a KeyUpdate, asking for one back or not
                if (!client.failed && SSL_is_init_finished(client.ssl)) {
                    SSL_key_update(client.ssl, (in.Byte() & 1) ? SSL_KEY_UPDATE_REQUESTED
                                                               : SSL_KEY_UPDATE_NOT_REQUESTED);
                    client.Settle(SSL_do_handshake(client.ssl));
                    client.Collect();
                }
                break;
            case 4:  // close_notify
                if (!client.failed && SSL_is_init_finished(client.ssl)) {
                    SSL_shutdown(client.ssl);
                    client.shutDown = true;
                    client.Collect();
                }
                break;
            case 5: {  // raw bytes before what is queued
                const size_t length = in.Byte();
                client.queue.insert(0, in.Bytes(length));
                tampered = true;
                break;
            }
            case 6: {  // one byte of the queue changed
                const size_t high = in.Byte();
                const size_t at = high << 2 | (in.Byte() & 3);
                const uint8_t mask = in.Byte() | 1;
                if (at < client.queue.size()) {
                    client.queue[at] = static_cast<char>(client.queue[at] ^ mask);
                    tampered = true;
                }
                break;
            }
            case 7: {  // bytes of the queue dropped
                const size_t length = 1 + in.Byte();
                if (!client.queue.empty()) {
                    client.queue.erase(0, std::min(length, client.queue.size()));
                    tampered = true;
                }
                break;
            }
            case 8: {  // the server replies
                const size_t length = 1 + in.Byte();
                if (server.channel().handshake_done()) {
                    server.unsent += std::string(length * (length > 200 ? 300 : 1), 'r');
                    server.Flush();
                }
                client.Step(pair.client);
                break;
            }
            case 9:  // the server ends the stream
                server.Flush();
                server.Note(server.Close(), true);
                client.Step(pair.client);
                break;
            case 10:  // the client reads what came
                client.Step(pair.client);
                server.Step();
                break;
            case 11:  // a renegotiation (TLS 1.2), which the server refuses
                if (!client.failed && SSL_is_init_finished(client.ssl) &&
                    SSL_version(client.ssl) == TLS1_2_VERSION) {
                    SSL_renegotiate(client.ssl);
                    client.Settle(SSL_do_handshake(client.ssl));
                    client.Collect();
                }
                break;
            case 12: {  // the server's next reads take this much
                const size_t base = in.Byte() % 128;
                server.capacity = 1 + base * (in.Byte() % 4 + 1);
                break;
            }
            case 13:  // the client's half of the socket closes
                shutdown(pair.client, SHUT_WR);
                tampered = true;
                server.Step();
                break;
            case 14:  // a reply the channel has not taken changes before it is offered again
                      // (refused if OpenSSL holds a record of the old bytes)
                if (!server.unsent.empty()) {
                    server.unsent[0] = static_cast<char>(server.unsent[0] ^ 1);
                    server.Flush();
                }
                break;
        }
        Check(StartsWith(client.sent, server.received),
              "the server's plaintext is what the client sent");
        Check(StartsWith(server.sent, client.received), "the client reads what the server sent");
    }

    // Everything queued goes; both ends settle, until a round moves nothing
    // either way.
    for (int round = 0, idle = 0; round < 100000 && idle < 3; ++round) {
        const size_t queued = client.queue.size(), wire = client.wire;
        const size_t received = server.received.size();
        deliver(client.queue.size());
        const bool moved = client.queue.size() != queued || client.wire != wire ||
                           server.received.size() != received;
        idle = moved ? 0 : idle + 1;
    }
    Check(StartsWith(client.sent, server.received),
          "the server's plaintext is what the client sent");
    if (!tampered && !server.failed && !client.failed) {
        Check(server.channel().handshake_done(), "an untouched handshake completes");
        Check(server.received == client.sent, "every byte the client sent came out");
        Check(client.received == server.sent, "every reply reached the client");
        if (SSL_SESSION* session = SSL_get1_session(client.ssl)) {
            if (SSL_SESSION_is_resumable(session)) {
                SSL_SESSION_free(shared.lastSession);
                shared.lastSession = session;
            } else {
                SSL_SESSION_free(session);
            }
        }
    }
    const TlsResult closed = server.Close();
    Check(closed.status != IoStatus::Failed || !server.failed, "closing a dead channel is quiet");
    if (server.failed) Check(!server.HasBufferedInput(), "a dead channel holds no input");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Fixture& shared = Shared();
    Input in{data, size};
    const uint8_t setting = in.Byte();
    if ((setting & 3) == 0) {
        RunWithoutClient(shared, in, setting);
    } else {
        RunWithClient(shared, in, setting);
    }
    ERR_clear_error();
    return 0;
}
