// The server side of a TLS connection over a non-blocking socket pair, with
// an OpenSSL client on the other end.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "net/tls/tls_channel.h"
#include "net/tls/tls_context.h"
#include "support/smtp_test_support.h"
#include "tls/test_pki.h"
#include "tls/tls_test_client.h"

namespace {

using ovt::net::tls::TlsChannel;
using ovt::net::tls::TlsContext;
using ovt::net::tls::TlsResult;
using TlsSendRange = ovt::platform::SendRange;
using ovt::net::IoStatus;
using namespace ovt::tlstest;

// Runs the server end of TLS connections against an OpenSSL client in the same thread, over a pair
// of non-blocking sockets. The fixture writes a key and certificate to a temporary directory,
// loads a context from them and steps both ends in turn inside Drive, because neither end can make
// progress while the other stands still. On top of that the tests check negotiation, refused and
// partial sends, input held inside the channel, the ways a connection ends, bad input and resumed
// sessions. The status names serve the failure messages.
const char* Name(IoStatus s) {
    switch (s) {
        case IoStatus::Done:
            return "done";
        case IoStatus::WantRead:
            return "want read";
        case IoStatus::WantWrite:
            return "want write";
        case IoStatus::Closed:
            return "peer closed";
        case IoStatus::Vanished:
            return "peer vanished";
        case IoStatus::Failed:
            return "failed";
    }
    return "?";
}

class TlsChannelTest : public ::testing::Test {
  protected:
    // Some tests close the client's end while the server may still write. Ignoring SIGPIPE turns
    // such a write into an error the channel can report; the setting holds for the whole process.
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

    std::unique_ptr<TlsContext> Context(KeyKind kind,
                                        const ovt::net::tls::TlsOptions& options = {}) {
        // Each call makes a new key and certificate, and a second call for the same kind
        // overwrites the files of the first. A failed load is recorded as a test failure but does
        // not stop the test, so null can come back.
        const Identity id =
            WriteIdentity(dir.path(), kind == KeyKind::kEcdsaP256 ? "ec" : "rsa", kind);
        std::string error;
        std::unique_ptr<TlsContext> context =
            TlsContext::Load(id.certificateFile, id.keyFile, error, options);
        EXPECT_NE(context, nullptr) << error;
        return context;
    }

    // Runs both handshakes; the server's last result.
    TlsResult Handshake(TlsChannel& server, TestClient& client, int serverFd, int clientFd) {
        TlsResult last;
        bool serverDone = false;
        int clientState = 0;
        const bool ended = Drive(serverFd, clientFd, [&] {
            // A finished side is not stepped again, so `last` and `clientState` keep their final
            // results. The client's state is 0 while it is under way, 1 when done and -1 when it
            // failed.
            if (!serverDone) {
                last = server.Handshake();
                serverDone = !last.blocked();
            }
            if (clientState == 0) clientState = client.Handshake();
            // One finished side is not enough: the other may still have to read the last handshake
            // message, or the alert that tells it of a failure.
            return serverDone && clientState != 0;
        });
        EXPECT_TRUE(ended) << "handshake stalled";
        clientResult = clientState;
        return last;
    }

    // Receives on the server until `want` bytes arrived or a non-data result.
    TlsResult ReceiveUntil(TlsChannel& server, std::string& got, size_t want, int fdA, int fdB) {
        TlsResult last;
        Drive(fdA, fdB, [&] {
            char buffer[4096];
            last = server.Receive(buffer, sizeof buffer);
            got.append(buffer, last.bytes);
            // An end or a failure also stops the loop, so a caller that passes SIZE_MAX reads
            // until the connection ends.
            return got.size() >= want || !(last.status == IoStatus::Done || last.blocked());
        });
        return last;
    }

    // What the client reads until it has `want` bytes.
    static std::string ClientReads(TestClient& client, size_t want, int fdA, int fdB) {
        std::string got;
        Drive(fdA, fdB, [&] {
            client.ReadSome(got);
            return got.size() >= want;
        });
        return got;
    }

    ovt::test::TempDir dir;
    // The client's half of the outcome of the latest Handshake call, kept here because that call
    // returns the server's half.
    int clientResult = 0;
};

TEST_F(TlsChannelTest, HandshakeNamesAndARoundTrip) {
    struct Case {
        KeyKind kind;
        // 0 sets no upper limit, and the case that uses it expects TLS 1.3.
        int clientMax;
        const char* protocol;
        // TLS 1.2 suite names include the certificate's key type, such as ECDSA. TLS 1.3 names do
        // not, so there only the common prefix can be checked.
        const char* cipherPart;
    } cases[] = {
        {KeyKind::kEcdsaP256, 0, "TLSv1.3", "TLS_"},
        {KeyKind::kEcdsaP256, TLS1_2_VERSION, "TLSv1.2", "ECDSA"},
        {KeyKind::kRsa2048, TLS1_2_VERSION, "TLSv1.2", "RSA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol + std::string(" ") + c.cipherPart);
        std::unique_ptr<TlsContext> context = Context(c.kind);
        auto pair = NonBlockingPair();
        TlsChannel server(*context, pair.a.get());
        TestClient client(pair.b.get(), TLS1_2_VERSION, c.clientMax);
        // Before the handshake the names are empty strings rather than null, so they can be
        // compared or printed at any time.
        EXPECT_FALSE(server.handshake_done());
        EXPECT_STREQ(server.protocol(), "");
        EXPECT_STREQ(server.cipher(), "");

        const TlsResult shake = Handshake(server, client, pair.a.get(), pair.b.get());
        ASSERT_EQ(shake.status, IoStatus::Done) << shake.error;
        ASSERT_EQ(clientResult, 1);
        EXPECT_TRUE(server.handshake_done());
        EXPECT_STREQ(server.protocol(), c.protocol);
        EXPECT_STREQ(server.cipher(), SSL_get_cipher_name(client.ssl()));
        EXPECT_NE(std::string(server.cipher()).find(c.cipherPart), std::string::npos)
            << server.cipher();

        size_t sent = 0;
        ASSERT_TRUE(client.WriteSome("EHLO client.test\r\n", sent));
        std::string got;
        ReceiveUntil(server, got, 18, pair.a.get(), pair.b.get());
        EXPECT_EQ(got, "EHLO client.test\r\n");

        // The empty range in the middle must neither end the send nor count as an error: 11 + 0 +
        // 8 gives the 19 bytes expected below.
        const TlsSendRange replies[] = {{"250-hello\r\n", 11}, {"", 0}, {"250 OK\r\n", 8}};
        const TlsResult put = server.Send(replies, 3);
        EXPECT_EQ(put.status, IoStatus::Done);
        EXPECT_EQ(put.bytes, 19u);
        EXPECT_EQ(ClientReads(client, 19, pair.a.get(), pair.b.get()), "250-hello\r\n250 OK\r\n");
    }
}

// The key exchange group: the server's order among what the client offers,
// in TLS 1.3 too (a client whose key share is in another group is asked for
// one in the server's choice), and no handshake when they share none.
TEST_F(TlsChannelTest, KeyExchangeGroupsFollowTheContext) {
    // With "P-256:X25519" on the server and "X25519:P-256" from the client both groups are shared,
    // and the server's first choice, P-256, is expected. With "P-384" against "X25519:P-256"
    // nothing is shared and the handshake fails. NID_X9_62_prime256v1 is OpenSSL's name for P-256.
    const struct {
        const char* serverGroups;
        const char* clientGroups;
        int clientMax;
        int negotiated;  // NID, 0: the handshake fails
    } cases[] = {
        {"", "P-384:P-256:X25519", TLS1_2_VERSION, NID_X25519},
        {"", "P-384:P-256", TLS1_2_VERSION, NID_X9_62_prime256v1},
        {"", "X25519", 0, NID_X25519},
        {"", "P-384", 0, NID_secp384r1},
        {"", "P-384:P-256:X25519", 0, NID_X25519},
        {"", "P-521:P-384", 0, NID_secp384r1},
        {"system", "P-384:X25519", 0, NID_secp384r1},  // OpenSSL takes the client's share
        {"P-256:X25519", "X25519:P-256", 0, NID_X9_62_prime256v1},
        {"", "P-521", 0, 0},
        {"P-384", "X25519:P-256", 0, 0},
        {"P-384:X25519", "P-256:P-384", TLS1_2_VERSION, NID_secp384r1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.serverGroups) + " / " + c.clientGroups);
        std::unique_ptr<TlsContext> context =
            Context(KeyKind::kEcdsaP256, {c.serverGroups, "", "", ""});
        ASSERT_NE(context, nullptr);
        auto pair = NonBlockingPair();
        TlsChannel server(*context, pair.a.get());
        TestClient client(pair.b.get(), TLS1_2_VERSION, c.clientMax);
        // SSL_set1_groups_list, without its macro's cast of the const away.
        ASSERT_EQ(
            SSL_ctrl(client.ssl(), SSL_CTRL_SET_GROUPS_LIST, 0, const_cast<char*>(c.clientGroups)),
            1);
        const TlsResult shake = Handshake(server, client, pair.a.get(), pair.b.get());
        if (c.negotiated == 0) {
            EXPECT_EQ(shake.status, IoStatus::Failed);
            continue;
        }
        ASSERT_EQ(shake.status, IoStatus::Done) << shake.error;
        // The group is read from the client's side, so the check does not depend on what the
        // channel says about itself.
        EXPECT_EQ(SSL_get_negotiated_group(client.ssl()), c.negotiated);
    }
}

// Megabytes each way through small socket buffers: the server's sends are
// refused and partly taken, its reads wait, and the bytes arrive intact and
// in order.
TEST_F(TlsChannelTest, LargeTransferBothWaysThroughSmallBuffers) {
    std::unique_ptr<TlsContext> context = Context(KeyKind::kEcdsaP256);
    auto pair = NonBlockingPair();
    for (int fd : {pair.a.get(), pair.b.get()}) {
        int size = 8192;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    TlsChannel server(*context, pair.a.get());
    TestClient client(pair.b.get());
    ASSERT_EQ(Handshake(server, client, pair.a.get(), pair.b.get()).status, IoStatus::Done);

    // The fixed seed gives the same chunk sizes and bytes on each run, so a failure can be
    // repeated.
    std::mt19937 random(7);
    auto bytes = [&](size_t n) {
        std::string s(n, '\0');
        for (char& ch : s) ch = static_cast<char>(random());
        return s;
    };
    // The server's queue: chunks of mixed sizes, from one byte to several records.
    std::deque<std::string> queue;
    std::string expectedDown;
    while (expectedDown.size() < (3u << 20)) {
        // A TLS record carries at most 16384 bytes of plaintext. On its own, 16384 fills one
        // record, 16385 spills a single byte into a second, and 40000 needs three.
        const size_t sizes[] = {1, 7, 300, 16384, 16385, 40000, 5};
        queue.push_back(bytes(sizes[random() % 7]));
        expectedDown += queue.back();
    }
    const std::string up = bytes(3u << 20);

    // `frontSent` counts the bytes of the front chunk that the channel has already taken. It stays
    // below that chunk's size, because a chunk is removed as soon as it is used up.
    size_t frontSent = 0, upSent = 0;
    std::string down, gotUp;
    int refused = 0, partlyTaken = 0, readWaits = 0;
    const bool finished = Drive(
        pair.a.get(), pair.b.get(),
        [&] {
            // Server: a gathered send of up to eight chunks from the front.
            if (!queue.empty()) {
                TlsSendRange ranges[8];
                size_t count = 0, total = 0;
                for (size_t i = 0; i < queue.size() && count < 8; ++i, ++count) {
                    // Only the front chunk can be partly sent, so only its range starts past its
                    // beginning.
                    const size_t skip = i == 0 ? frontSent : 0;
                    ranges[count] = {queue[i].data() + skip, queue[i].size() - skip};
                    total += ranges[count].size;
                }
                const TlsResult put = server.Send(ranges, count);
                EXPECT_TRUE(put.status == IoStatus::Done || put.blocked()) << put.error;
                if (put.blocked()) ++refused;
                if (put.bytes > 0 && put.bytes < total) ++partlyTaken;
                // Bytes count as taken even when the send was blocked. With 200 bytes left in the
                // front chunk and 500 taken, the chunk is removed and the other 300 are charged to
                // the chunks behind it. The next send then starts at the first byte not taken,
                // which keeps the stream in order.
                size_t n = put.bytes;
                while (n > 0) {
                    const size_t part = std::min(n, queue.front().size() - frontSent);
                    frontSent += part;
                    n -= part;
                    if (frontSent == queue.front().size()) {
                        queue.pop_front();
                        frontSent = 0;
                    }
                }
            }
            // Server: read what has come.
            for (;;) {
                char buffer[5000];
                const TlsResult r = server.Receive(buffer, sizeof buffer);
                gotUp.append(buffer, r.bytes);
                if (r.status == IoStatus::WantRead) ++readWaits;
                // Reading goes on until the channel has nothing more to give. Waiting is the
                // normal way out; an end or a failure here fails the test.
                if (r.status != IoStatus::Done) {
                    EXPECT_TRUE(r.blocked()) << Name(r.status) << " " << r.error;
                    break;
                }
            }
            // Client: write and read both ways.
            client.WriteSome(up, upSent);
            client.ReadSome(down);
            // Comparing with >= lets surplus bytes end the loop, so duplicated data fails the
            // comparison below instead of running into the time limit.
            return queue.empty() && upSent == up.size() && gotUp.size() >= up.size() &&
                   down.size() >= expectedDown.size();
        },
        60000);
    ASSERT_TRUE(finished) << "down " << down.size() << " up " << gotUp.size();
    // Compared as a bool so that a mismatch does not print megabytes of random bytes.
    EXPECT_TRUE(down == expectedDown);
    EXPECT_TRUE(gotUp == up);
    // These three counts prove that the small buffers really caused refusals, partial sends and
    // waits; without them the test could pass and never meet those paths.
    EXPECT_GT(refused, 0);
    EXPECT_GT(partlyTaken, 0);
    EXPECT_GT(readWaits, 0);
}

// Records already read from the socket are handed out without waiting for it.
TEST_F(TlsChannelTest, BufferedRecordsAreReadWithoutTheSocket) {
    std::unique_ptr<TlsContext> context = Context(KeyKind::kEcdsaP256);
    auto pair = NonBlockingPair();
    TlsChannel server(*context, pair.a.get());
    TestClient client(pair.b.get());
    ASSERT_EQ(Handshake(server, client, pair.a.get(), pair.b.get()).status, IoStatus::Done);
    EXPECT_FALSE(server.HasBufferedInput());

    size_t a = 0, b = 0;
    ASSERT_TRUE(client.WriteSome("first-record", a));   // two records,
    ASSERT_TRUE(client.WriteSome("second-record", b));  // both in the socket now
    std::string got;
    // Smaller than either record: after the first read takes at most 5 of the 12 bytes of
    // "first-record", at least 7 are still inside the channel.
    char buffer[5];
    TlsResult r;
    Drive(pair.a.get(), pair.b.get(), [&] {
        r = server.Receive(buffer, sizeof buffer);
        return r.status != IoStatus::WantRead;
    });
    ASSERT_EQ(r.status, IoStatus::Done);
    got.append(buffer, r.bytes);
    // The rest comes without another byte from the socket.
    while (server.HasBufferedInput()) {
        // No Drive surrounds this loop. Buffered input promises that the next read returns data at
        // once, so a wait here breaks that promise and fails the test.
        r = server.Receive(buffer, sizeof buffer);
        ASSERT_EQ(r.status, IoStatus::Done);
        got.append(buffer, r.bytes);
    }
    EXPECT_EQ(got, "first-recordsecond-record");
    EXPECT_EQ(server.Receive(buffer, sizeof buffer).status, IoStatus::WantRead);
    EXPECT_FALSE(server.HasBufferedInput());
}

// A client that asks for many KeyUpdates and reads nothing fills the server's
// socket with the answers: the read then waits for writability, and records
// still unread in the channel must not make the connection read again at
// once (it would spin until the client reads).
TEST_F(TlsChannelTest, AReadThatWaitsToWriteIsNotBufferedInput) {
    std::unique_ptr<TlsContext> context = Context(KeyKind::kEcdsaP256);
    auto pair = NonBlockingPair();
    for (int fd : {pair.a.get(), pair.b.get()}) {
        int size = 2048;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    TlsChannel server(*context, pair.a.get());
    TestClient client(pair.b.get(), TLS1_3_VERSION, TLS1_3_VERSION);
    ASSERT_EQ(Handshake(server, client, pair.a.get(), pair.b.get()).status, IoStatus::Done);
    std::string got;
    // Done before the client's output is redirected, while the client still reads; from here until
    // the last loop it takes nothing from the socket.
    client.ReadSome(got);  // the session ticket
    // The requests and a line reach the server in one write.
    BIO* held = BIO_new(BIO_s_mem());
    // The connection takes ownership of `held` and lets go of its former write BIO, so `held` must
    // not be freed here. Reading still goes through the socket.
    SSL_set0_wbio(client.ssl(), held);
    for (int i = 0; i < 60; ++i) {
        // Each request asks the server to answer with a KeyUpdate of its own. SSL_do_handshake
        // writes the request out before the next one is made, so sixty separate requests collect
        // in `held`.
        ASSERT_EQ(SSL_key_update(client.ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
        ASSERT_EQ(SSL_do_handshake(client.ssl()), 1);
    }
    size_t sent = 0;
    ASSERT_TRUE(client.WriteSome("NOOP\r\n", sent));
    char* records = nullptr;
    const long size = BIO_get_mem_data(held, &records);
    ASSERT_EQ(write(pair.b.get(), records, static_cast<size_t>(size)), size);

    char buffer[64];
    TlsResult r;
    for (int i = 0; i < 100 && r.status != IoStatus::WantWrite; ++i) {
        r = server.Receive(buffer, sizeof buffer);
        // The line stands behind all sixty requests, so no data may come out while answers are
        // still stuck; only the two waiting results are allowed.
        ASSERT_TRUE(r.blocked()) << Name(r.status) << " " << r.error;
    }
    ASSERT_EQ(r.status, IoStatus::WantWrite);
    EXPECT_FALSE(server.HasBufferedInput()) << "the read waits for the socket";

    // Once the client reads, the server answers every KeyUpdate and reads on.
    std::string line;
    // Reading on the client's side first makes room in the server's socket, which lets the blocked
    // answers leave and the server's read move on to the line.
    ASSERT_TRUE(Drive(pair.a.get(), pair.b.get(), [&] {
        client.ReadSome(got);
        r = server.Receive(buffer, sizeof buffer);
        line.append(buffer, r.bytes);
        return line.size() >= 6 || !(r.status == IoStatus::Done || r.blocked());
    }));
    EXPECT_EQ(line, "NOOP\r\n");
}

// A client's first line may come with its last handshake message, and is
// then held inside the channel when the handshake completes.
TEST_F(TlsChannelTest, DataThatCameWithTheHandshakeIsBuffered) {
    std::unique_ptr<TlsContext> context = Context(KeyKind::kEcdsaP256);
    auto pair = NonBlockingPair();
    TlsChannel server(*context, pair.a.get());
    TestClient client(pair.b.get(), TLS1_3_VERSION, TLS1_3_VERSION);
    ASSERT_EQ(client.Handshake(), 0);  // client hello
    TlsResult r;
    ASSERT_TRUE(Drive(pair.a.get(), pair.b.get(), [&] {
        r = server.Handshake();  // up to the server's finished
        // The client is stepped only while the server waits for input, and the loop ends as soon
        // as the client is done. Its finished message then lies in the socket while the server has
        // not been stepped again, so `r` still says WantRead.
        return r.status != IoStatus::WantRead || client.Handshake() == 1;
    }));
    ASSERT_EQ(r.status, IoStatus::WantRead);  // waits for the client's finished
    size_t sent = 0;
    // Sent before the server's next step, so the line lies directly behind the finished message
    // and one read from the socket can pick up both.
    ASSERT_TRUE(client.WriteSome("EHLO early.test\r\n", sent));
    ASSERT_TRUE(Drive(pair.a.get(), pair.b.get(), [&] {
        r = server.Handshake();
        return !r.blocked();
    }));
    ASSERT_EQ(r.status, IoStatus::Done) << r.error;
    // The socket may have nothing left to announce here, so a connection that only waited for it
    // to become readable would miss the line. This flag is what tells it to read.
    ASSERT_TRUE(server.HasBufferedInput());
    char buffer[64];
    r = server.Receive(buffer, sizeof buffer);
    ASSERT_EQ(r.status, IoStatus::Done);
    EXPECT_EQ(std::string(buffer, r.bytes), "EHLO early.test\r\n");
}

TEST_F(TlsChannelTest, ServerCloseNotifyReachesTheClientAfterItsData) {
    std::unique_ptr<TlsContext> context = Context(KeyKind::kEcdsaP256);
    auto pair = NonBlockingPair();
    TlsChannel server(*context, pair.a.get());
    TestClient client(pair.b.get());
    ASSERT_EQ(Handshake(server, client, pair.a.get(), pair.b.get()).status, IoStatus::Done);

    const TlsSendRange bye[] = {{"221 Bye\r\n", 9}};
    ASSERT_EQ(server.Send(bye, 1).bytes, 9u);
    EXPECT_EQ(server.Close().status, IoStatus::Done);
    EXPECT_EQ(server.Close().status, IoStatus::Done);         // once only
    EXPECT_EQ(server.Send(bye, 1).status, IoStatus::Failed);  // nothing after close_notify

    std::string got;
    int last = 0;
    Drive(pair.a.get(), pair.b.get(), [&] {
        last = client.ReadSome(got);
        return last != SSL_ERROR_WANT_READ;
    });
    EXPECT_EQ(got, "221 Bye\r\n");
    // OpenSSL gives this result only when a close_notify arrived; a socket that was merely closed
    // gives another error.
    EXPECT_EQ(last, SSL_ERROR_ZERO_RETURN);
}

// Closing while the socket refuses a send: the refused record goes first,
// then close_notify, once the client reads again.
TEST_F(TlsChannelTest, CloseWaitsForARefusedSendThenNotifies) {
    std::unique_ptr<TlsContext> context = Context(KeyKind::kEcdsaP256);
    auto pair = NonBlockingPair();
    TlsChannel server(*context, pair.a.get());
    TestClient client(pair.b.get());
    ASSERT_EQ(Handshake(server, client, pair.a.get(), pair.b.get()).status, IoStatus::Done);

    const std::string block(10000, 'x');
    std::string taken;
    TlsResult put;
    // Ends at the first refusal. The limit of 10000 rounds keeps a socket that never fills from
    // looping without end; the assertion below then fails.
    for (int i = 0; i < 10000 && !put.blocked(); ++i) {
        const TlsSendRange range[] = {{block.data(), block.size()}};
        put = server.Send(range, 1);
        taken.append(block.data(), put.bytes);
    }
    ASSERT_EQ(put.status, IoStatus::WantWrite);
    // The channel has already accepted these bytes for a record it could not write. If the blocked
    // send took 0 of the 10000 bytes, all 10000 are still to reach the client, although `taken`
    // does not include them.
    const size_t refused = block.size() - put.bytes;  // held by the channel
    TlsResult closed = server.Close();
    EXPECT_EQ(closed.status, IoStatus::WantWrite);

    std::string got;
    int last = 0;
    ASSERT_TRUE(Drive(pair.a.get(), pair.b.get(), [&] {
        // Close is called again until it is done; each call can push out more of the held record,
        // and close_notify follows behind it.
        if (closed.status != IoStatus::Done) closed = server.Close();
        last = client.ReadSome(got);
        return last != SSL_ERROR_WANT_READ;
    }));
    EXPECT_EQ(closed.status, IoStatus::Done);
    // Had close_notify overtaken the held record, the client would stop here with fewer bytes than
    // the size check below asks for.
    EXPECT_EQ(last, SSL_ERROR_ZERO_RETURN);
    // What was taken, then the refused bytes that the channel held.
    EXPECT_EQ(got.size(), taken.size() + refused);
    EXPECT_EQ(got.find_first_not_of('x'), std::string::npos);
}

TEST_F(TlsChannelTest, ClientCloseNotifyIsAnsweredWithOurs) {
    std::unique_ptr<TlsContext> context = Context(KeyKind::kEcdsaP256);
    auto pair = NonBlockingPair();
    TlsChannel server(*context, pair.a.get());
    TestClient client(pair.b.get());
    ASSERT_EQ(Handshake(server, client, pair.a.get(), pair.b.get()).status, IoStatus::Done);

    size_t sent = 0;
    ASSERT_TRUE(client.WriteSome("QUIT\r\n", sent));
    ASSERT_EQ(SSL_shutdown(client.ssl()), 0);  // close_notify sent, the server's not yet seen
    std::string got;
    // SIZE_MAX cannot be reached, so this reads on past the line until the channel reports the
    // end.
    const TlsResult end = ReceiveUntil(server, got, SIZE_MAX, pair.a.get(), pair.b.get());
    EXPECT_EQ(got, "QUIT\r\n");
    EXPECT_EQ(end.status, IoStatus::Closed);
    EXPECT_EQ(server.Close().status, IoStatus::Done);
    int answered = 0;
    Drive(pair.a.get(), pair.b.get(), [&] {
        answered = SSL_shutdown(client.ssl());
        // The second shutdown returns 1 once the server's close_notify has been read. Until then
        // it fails with SSL_ERROR_WANT_READ, which only means that it has to be tried again.
        return answered != 0 && SSL_get_error(client.ssl(), answered) != SSL_ERROR_WANT_READ;
    });
    EXPECT_EQ(answered, 1);
}

// A peer that just closes the socket, during or after the handshake, is an
// ordinary end of the connection.
TEST_F(TlsChannelTest, PeerClosingWithoutCloseNotifyIsAnOrdinaryEnd) {
    std::unique_ptr<TlsContext> context = Context(KeyKind::kEcdsaP256);
    for (const bool afterHandshake : {false, true}) {
        SCOPED_TRACE(afterHandshake ? "after the handshake" : "during the handshake");
        auto pair = NonBlockingPair();
        TlsChannel server(*context, pair.a.get());
        {
            TestClient client(pair.b.get());
            if (afterHandshake) {
                ASSERT_EQ(Handshake(server, client, pair.a.get(), pair.b.get()).status,
                          IoStatus::Done);
            } else {
                EXPECT_EQ(client.Handshake(), 0);  // the client hello goes out
            }
        }
        // The client object is gone by now, so this closes a descriptor that nothing uses any
        // more. No SSL_shutdown was called, so the server sees the stream end without a
        // close_notify.
        pair.b.Reset();
        TlsResult r;
        // The client's descriptor is closed, so the server's own is passed for both ends.
        Drive(pair.a.get(), pair.a.get(), [&] {
            char buffer[64];
            r = afterHandshake ? server.Receive(buffer, sizeof buffer) : server.Handshake();
            return !r.blocked();
        });
        // Told apart from Closed, which needs a close_notify, and from Failed, which stands for a
        // protocol error.
        EXPECT_EQ(r.status, IoStatus::Vanished) << Name(r.status) << " " << r.error;
        EXPECT_EQ(server.handshake_done(), afterHandshake);
        EXPECT_EQ(server.Close().status, IoStatus::Done);  // nothing more is sent
    }
}

// Bytes that are no TLS client hello fail that channel alone: another
// connection from the same context carries on.
TEST_F(TlsChannelTest, GarbageInsteadOfAHandshakeFailsOnlyThatChannel) {
    std::unique_ptr<TlsContext> context = Context(KeyKind::kEcdsaP256);
    std::string random(4096, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(random.data()), static_cast<int>(random.size()));
    // The last entry is given its length, 5 escaped bytes plus 5 letters, because the zero byte
    // among them would otherwise end the string early.
    const std::string garbage[] = {random, "EHLO client.test\r\n",
                                   std::string("\x16\x03\x01\x00\x05hello", 10)};

    auto good = NonBlockingPair();
    TlsChannel healthy(*context, good.a.get());
    TestClient client(good.b.get());
    EXPECT_EQ(client.Handshake(), 0);  // its hello waits while the others fail

    for (const std::string& bytes : garbage) {
        auto pair = NonBlockingPair();
        TlsChannel server(*context, pair.a.get());
        ASSERT_EQ(write(pair.b.get(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
        TlsResult r;
        Drive(pair.a.get(), pair.b.get(), [&] {
            r = server.Handshake();
            return !r.blocked();
        });
        EXPECT_EQ(r.status, IoStatus::Failed) << bytes.substr(0, 16);
        EXPECT_FALSE(r.error.empty());
        EXPECT_FALSE(server.handshake_done());
        EXPECT_EQ(server.Close().status, IoStatus::Done);
        char buffer[16];
        // A failed channel stays failed: a later read reports it again and does not go back to the
        // socket's bytes as if they were data.
        EXPECT_EQ(server.Receive(buffer, sizeof buffer).status, IoStatus::Failed);
    }

    // The hello sent before the loop has been waiting in this socket all along, and the handshake
    // carries on from it.
    ASSERT_EQ(Handshake(healthy, client, good.a.get(), good.b.get()).status, IoStatus::Done);
    const TlsSendRange hi[] = {{"220 ready\r\n", 11}};
    EXPECT_EQ(healthy.Send(hi, 1).bytes, 11u);
    EXPECT_EQ(ClientReads(client, 11, good.a.get(), good.b.get()), "220 ready\r\n");
}

TEST_F(TlsChannelTest, ProtocolsBelowTls12AreRefused) {
    std::unique_ptr<TlsContext> context = Context(KeyKind::kEcdsaP256);
    for (const int version : {TLS1_VERSION, TLS1_1_VERSION}) {
        SCOPED_TRACE(version);
        auto pair = NonBlockingPair();
        TlsChannel server(*context, pair.a.get());
        // The same version as minimum and maximum leaves the client nothing newer to offer, so the
        // server cannot settle on TLS 1.2 instead.
        TestClient client(pair.b.get(), version, version);
        const TlsResult r = Handshake(server, client, pair.a.get(), pair.b.get());
        EXPECT_EQ(r.status, IoStatus::Failed);
        // Relies on the word "protocol" in the library's error text, which shows that the version
        // was the cause and not some other handshake error.
        EXPECT_NE(r.error.find("protocol"), std::string::npos) << r.error;
        EXPECT_EQ(clientResult, -1);
        EXPECT_STREQ(server.protocol(), "");
    }
}

// The certificate file may carry the chain after the server's certificate.
TEST_F(TlsChannelTest, TheChainInTheCertificateFileReachesTheClient) {
    Key authorityKey = MakeKey(KeyKind::kEcdsaP256);
    Cert authority = MakeCert(authorityKey.get(), "Test Authority", nullptr, nullptr, true);
    Key key = MakeKey(KeyKind::kEcdsaP256);
    Cert leaf = MakeCert(key.get(), "localhost", authority.get(), authorityKey.get());
    const std::string certificateFile = dir.File("chain.pem"), keyFile = dir.File("leaf-key.pem");
    // The order matters: the server's own certificate, the one that matches the key file, comes
    // first and its issuer follows.
    WriteText(certificateFile, CertPem(leaf.get()) + CertPem(authority.get()));
    WriteText(keyFile, KeyPem(key.get()));
    std::string error;
    std::unique_ptr<TlsContext> context = TlsContext::Load(certificateFile, keyFile, error);
    ASSERT_NE(context, nullptr) << error;

    auto pair = NonBlockingPair();
    TlsChannel server(*context, pair.a.get());
    TestClient client(pair.b.get());
    // The store takes its own reference, so `authority` keeps its owner. It has to be in place
    // before the handshake, where the chain is checked.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(SSL_get_SSL_CTX(client.ssl())), authority.get());
    // With peer verification on, an untrusted chain would fail the client's handshake, so the
    // result 1 below already says something about the certificate.
    SSL_set_verify(client.ssl(), SSL_VERIFY_PEER, nullptr);
    ASSERT_EQ(Handshake(server, client, pair.a.get(), pair.b.get()).status, IoStatus::Done);
    ASSERT_EQ(clientResult, 1);
    EXPECT_EQ(SSL_get_verify_result(client.ssl()), X509_V_OK);
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client.ssl());
    ASSERT_NE(chain, nullptr);
    // The client holds the authority itself and would verify the leaf even if the server sent
    // nothing else. Two certificates, with the authority at index 1, show that the chain was
    // really sent. The list belongs to the connection and is not freed here.
    ASSERT_EQ(sk_X509_num(chain), 2);
    EXPECT_EQ(X509_cmp(sk_X509_value(chain, 1), authority.get()), 0);
}

// A client that comes back resumes its session from the ticket it was given.
TEST_F(TlsChannelTest, SessionsResumeFromTickets) {
    // Both visits share this context because it holds the keys that protect the tickets; a ticket
    // from one context could not be opened by another with keys of its own.
    std::unique_ptr<TlsContext> context = Context(KeyKind::kEcdsaP256);
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        SSL_SESSION* session = nullptr;
        for (const bool second : {false, true}) {
            auto pair = NonBlockingPair();
            TlsChannel server(*context, pair.a.get());
            TestClient client(pair.b.get(), version, version);
            // Has to come before the handshake, since the ticket is offered in the client's first
            // message.
            if (second) SSL_set_session(client.ssl(), session);
            ASSERT_EQ(Handshake(server, client, pair.a.get(), pair.b.get()).status, IoStatus::Done);
            ASSERT_EQ(clientResult, 1);
            std::string ignored;
            client.ReadSome(ignored);  // takes in the tickets that follow the handshake
            if (second) {
                EXPECT_EQ(SSL_session_reused(client.ssl()), 1);
            } else {
                // get1 adds a reference, so the session outlives this pass's client and can be
                // offered in the next one. The reference is given back after the inner loop.
                session = SSL_get1_session(client.ssl());
                ASSERT_NE(session, nullptr);
                EXPECT_EQ(SSL_SESSION_has_ticket(session), 1);
                SSL_shutdown(client.ssl());  // a session ended without close_notify is dropped
            }
        }
        SSL_SESSION_free(session);
    }
}

TEST_F(TlsChannelTest, ClientRenegotiationIsRefused) {
    std::unique_ptr<TlsContext> context = Context(KeyKind::kEcdsaP256);
    auto pair = NonBlockingPair();
    TlsChannel server(*context, pair.a.get());
    TestClient client(pair.b.get(), TLS1_2_VERSION, TLS1_2_VERSION);
    ASSERT_EQ(Handshake(server, client, pair.a.get(), pair.b.get()).status, IoStatus::Done);

    // This only marks the connection for renegotiation; the new hello goes out when the client's
    // handshake is stepped in the loop below.
    ASSERT_EQ(SSL_renegotiate(client.ssl()), 1);
    int state = 0;
    TlsResult r;
    Drive(pair.a.get(), pair.b.get(), [&] {
        char buffer[64];
        r = server.Receive(buffer, sizeof buffer);
        // The client sent no application data, so bytes that came out here would be handshake data
        // mistaken for input.
        EXPECT_EQ(r.bytes, 0u);
        state = client.Handshake();
        // Ends when the client has an outcome or the server's read stops waiting. A state of 1
        // would mean that a second handshake was completed.
        return state != 0 || !r.blocked();
    });
    EXPECT_EQ(state, -1) << "the client renegotiated";
}

}  // namespace
