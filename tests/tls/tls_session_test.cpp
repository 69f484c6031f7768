// Sessions over TLS: STARTTLS and implicit TLS through the server control,
// with an OpenSSL client on loopback and certificates made for the test.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "auth/base64.h"
#include "ovt/smtp_interfaces2.h"
#include "ovt/smtp_interfaces3.h"
#include "support/smtp_test_support.h"
#include "tls/test_pki.h"
#include "tls/tls_smtp_client.h"

namespace ovt::test {
namespace {

using tlstest::TlsSmtpClient;

// The low 16 bits carry the number: 30005 is 0x7535, so the value is 0x800A7535. It is built
// unsigned and then cast because HRESULT is a signed 32-bit type and the top bit is set.
constexpr HRESULT kTlsIdentityError = static_cast<HRESULT>(0x800A0000u | 30005u);
const std::string kMustStartTls = "530 Must issue a STARTTLS command first\r\n";

// Builds the one-line AUTH PLAIN command with an empty authorization identity, then user and
// password, each after a NUL. The result is "AUTH PLAIN AHVzZXIAcGFzcw==".
std::string PlainAuth() {
    // The length must be given, since the text begins with a NUL and a plain C string would end
    // there. It counts 1 + 4 + 1 + 4 = 10 bytes.
    const std::string bytes("\0user\0pass", 10);
    // Ten bytes encode to 16 characters, well inside 64. The zero fill leaves a terminator behind
    // them for the string concatenation below.
    char out[64] = {};
    auth::Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out,
                       sizeof out);
    return std::string("AUTH PLAIN ") + out;
}

// Reads the COM error object of the calling thread. GetErrorInfo hands it over and clears it, so
// call this once, directly after the failing call: a second call gets S_FALSE and returns the
// fallback text.
std::string ErrorDescription() {
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || info == nullptr) return "(no error object)";
    Bstr description;
    info->GetDescription(description.put());
    // GetErrorInfo passed its reference to the caller, so it has to be released here.
    info->Release();
    return description.utf8();
}

// Prepares a server with a usable identity but does not start it. Tests first set what they need,
// then call Start with a mode, and then open clients on the port it stored.
class TlsSession : public ::testing::Test {
  protected:
    void SetUp() override {
        identity = tlstest::WriteIdentity(dir.path(), "server", tlstest::KeyKind::kEcdsaP256);
        server = MakeServer();
        ASSERT_TRUE(server);
        // server2 is the second interface of the same object. It must be there before Files, which
        // sets the TLS paths through it.
        ASSERT_EQ(server->QueryInterface(IID_IovtSmtpServer2, server2.put_void()), S_OK);
        server->put_BindIP(Bstr(u"127.0.0.1").get());
        server->put_MyHostname(Bstr(u"mail.test").get());
        Files(identity.certificateFile, identity.keyFile);
        ASSERT_EQ(recorder.Attach(server.get()), S_OK);
        // Decides by the password alone and ignores the user name. PlainAuth sends "pass", so its
        // login is allowed whenever the server gets as far as asking the host.
        recorder.authenticate = [](ISmtpUser*, BSTR, BSTR password, SmtpAuthentications,
                                   SmtpActions& action) {
            action = ToUtf8(password) == "pass" ? Allow : Deny;
        };
    }
    void TearDown() override {
        // Detaches first, so nothing that Stop raises reaches the recorder. The check on server is
        // needed because TearDown also runs after a failed ASSERT in SetUp.
        recorder.Detach();
        if (server) server->Stop();
    }

    void Files(const std::string& certificate, const std::string& key) {
        server2->put_TlsCertificateFile(Bstr::FromUtf8(certificate).get());
        server2->put_TlsKeyFile(Bstr::FromUtf8(key).get());
    }

    // Starts on a free port with `mode`; the result of the last attempt.
    HRESULT Start(SmtpTlsModes mode) {
        server2->put_TlsMode(mode);
        HRESULT hr = E_FAIL;
        // A port found free can be taken by another process before Start binds it, so a failure is
        // tried again with a new port, at most 20 times. An identity error ends the loop at once,
        // as no other port would cure it.
        for (int attempt = 0; attempt < 20; ++attempt) {
            // Kept in the member, so after the loop it holds the port of the last attempt, which
            // is where the tests connect.
            port = FreePort();
            server->put_Port(port);
            hr = server->Start();
            if (hr == S_OK || hr == kTlsIdentityError) break;
        }
        return hr;
    }

    // A plain client past its greeting.
    std::unique_ptr<Client> Connect() {
        auto client = std::make_unique<Client>(port);
        // EXPECT is used because the ASSERT macros return without a value and do not compile in a
        // function that returns one.
        EXPECT_TRUE(client->connected());
        EXPECT_EQ(client->ReadReply().substr(0, 4), "220 ");
        return client;
    }

    // STARTTLS on `plain`, then the handshake.
    std::unique_ptr<TlsSmtpClient> StartTls(Client& plain) {
        EXPECT_EQ(plain.Command("STARTTLS"), "220 Ready to start TLS\r\n");
        // TLS runs over the descriptor of the existing connection, so the server sees the same
        // session go on and not a new client.
        auto tls = std::make_unique<TlsSmtpClient>(plain.fd());
        EXPECT_TRUE(tls->Handshake());
        return tls;
    }

    TempDir dir;
    tlstest::Identity identity;
    ComPtr<IovtSmtpServer> server;
    ComPtr<IovtSmtpServer2> server2;
    LONG port = 0;
    Recorder recorder;
};

TEST_F(TlsSession, StartTlsOffersItOnceAndAuthOnlyOverTls) {
    ASSERT_EQ(Start(TlsStartTls), S_OK);
    auto plain = Connect();
    const std::string before = plain->Command("EHLO client.test");
    EXPECT_EQ(before,
              "250-mail.test Hello client.test [127.0.0.1], nice to meet you\r\n"
              "250-EXPN\r\n250-HELP\r\n250-STARTTLS\r\n250-PIPELINING\r\n250 8BITMIME\r\n");
    EXPECT_EQ(plain->Command(PlainAuth()),
              "538 Encryption required for requested authentication mechanism\r\n");
    // The 538 reply is given before the host is asked: the credentials sent in the clear never
    // reach the Authenticate event.
    EXPECT_FALSE(recorder.Has("Authenticate"));

    auto tls = StartTls(*plain);
    EXPECT_EQ(tls->Command("EHLO client.test"),
              "250-mail.test Hello client.test [127.0.0.1], nice to meet you\r\n"
              "250-EXPN\r\n250-HELP\r\n250-AUTH=LOGIN\r\n250-AUTH LOGIN PLAIN CRAM-MD5\r\n"
              "250-PIPELINING\r\n250 8BITMIME\r\n")
        << "a new EHLO is allowed, without STARTTLS and with AUTH";
    EXPECT_EQ(tls->Command(PlainAuth()), "235 Authentication successful\r\n");
    EXPECT_EQ(tls->Command("STARTTLS"), "503 TLS already active\r\n");
    // The argument does not matter here: the check for active TLS comes before the one for
    // parameters. In the clear, the same kind of line gets 501.
    EXPECT_EQ(tls->Command("STARTTLS now"), "503 TLS already active\r\n");
}

TEST_F(TlsSession, AllowInsecureAuthOffersAndAcceptsAuthInTheClear) {
    server2->put_AllowInsecureAuth(VARIANT_TRUE);
    ASSERT_EQ(Start(TlsStartTls), S_OK);
    auto plain = Connect();
    // Searching for both lines as one string also proves their order, with AUTH directly after
    // STARTTLS.
    EXPECT_NE(plain->Command("EHLO client.test").find("250-STARTTLS\r\n250-AUTH=LOGIN\r\n"),
              std::string::npos);
    EXPECT_EQ(plain->Command(PlainAuth()), "235 Authentication successful\r\n");
}

TEST_F(TlsSession, StartTlsRefusalsAndItsReplyWithoutTls) {
    // Without TLS configured the verb is unknown, byte for byte like any other.
    LONG plainPort = 0;
    ComPtr<IovtSmtpServer> plainServer = StartServer(&plainPort);
    ASSERT_TRUE(plainServer);
    Client none(plainPort);
    // Takes the greeting off the stream, otherwise the next Command would return it as its own
    // reply.
    none.ReadReply();
    EXPECT_EQ(none.Command("STARTTLS"), "500 Command unrecognized: \"STARTTLS\"\r\n");
    none.Close();
    plainServer->Stop();

    ASSERT_EQ(Start(TlsStartTls), S_OK);
    auto plain = Connect();
    EXPECT_EQ(plain->Command("STARTTLS tls"), "501 Syntax error (no parameters allowed)\r\n");
    EXPECT_EQ(plain->Command("NOOP"), "250 OK\r\n") << "still in the clear";
    // Lower case shows that the verb is matched without regard to case.
    EXPECT_EQ(plain->Command("starttls  "), "220 Ready to start TLS\r\n")
        << "blanks after the verb are no argument";
}

TEST_F(TlsSession, LinesAfterStartTlsInTheSameWriteAreDropped) {
    ASSERT_EQ(Start(TlsStartTls), S_OK);
    auto plain = Connect();
    // One write puts NOOP and MAIL behind STARTTLS in the server's input. If they were kept, lines
    // sent in the clear would be carried out as if they had come over TLS.
    plain->Send("EHLO client.test\r\nSTARTTLS\r\nNOOP\r\nMAIL FROM:<a@b>\r\n");
    plain->ReadReply();  // EHLO
    EXPECT_EQ(plain->ReadReply(), "220 Ready to start TLS\r\n");
    // Built directly and not through StartTls, which would send the command a second time.
    TlsSmtpClient tls(plain->fd());
    ASSERT_TRUE(tls.Handshake());
    EXPECT_EQ(tls.Command("RSET"), "250 OK\r\n") << "the first reply over TLS answers RSET";
    // NOOP would also be answered with "250 OK", so the reply above cannot tell it from RSET. The
    // missing events are what prove that the early lines were dropped.
    EXPECT_FALSE(recorder.Has("Command NOOP"));
    EXPECT_FALSE(recorder.Has("Command MAIL"));
}

TEST_F(TlsSession, AfterTheHandshakeTheSessionStartsOver) {
    // Needed so that the session can log in and open a mail in the clear. Without it AUTH gets 538
    // and there would be no credentials for the handshake to discard.
    server2->put_AllowInsecureAuth(VARIANT_TRUE);
    ASSERT_EQ(Start(TlsStartTls), S_OK);
    auto plain = Connect();
    plain->Command("EHLO client.test");
    EXPECT_EQ(plain->Command(PlainAuth()), "235 Authentication successful\r\n");
    EXPECT_EQ(plain->Command("MAIL FROM:<early@test>").substr(0, 3), "250");
    // Counted just before STARTTLS, so that the comparison below covers the handshake and the RCPT
    // refused after it.
    const size_t statesBefore = recorder.CountOf("StateChange");

    auto tls = StartTls(*plain);
    ComPtr<ISmtpUsers> users;
    server->get_Users(users.put());
    ComPtr<ISmtpUser> user;
    // Item 0 is the one connection of this test, looked up again through the server's user list.
    users->get_Item(0, user.put());
    ASSERT_TRUE(user);
    Bstr name;
    user->get_Username(name.put());
    EXPECT_EQ(name.utf8(), "") << "the credentials of the clear session are gone";

    // MAIL was accepted before the handshake, so this refusal shows that the sender was dropped
    // with the rest of the clear session.
    EXPECT_EQ(tls->Command("RCPT TO:<r@test>"), "503 need MAIL before RCPT\r\n");
    EXPECT_EQ(recorder.CountOf("StateChange"), statesBefore) << "the handshake raises none";
    // The open mail is discarded silently: the host gets no MailReset event for it.
    EXPECT_FALSE(recorder.Has("MailReset"));
    // A second greeting in one session is answered with 503. That HELO succeeds after the earlier
    // EHLO shows that the server has forgotten the first one.
    EXPECT_EQ(tls->Command("HELO again.test").substr(0, 4), "250 ");
    EXPECT_EQ(tls->Command(PlainAuth()), "235 Authentication successful\r\n")
        << "AUTH is possible again";
}

TEST_F(TlsSession, TlsRequiredServesOnlyTheWayToTls) {
    server2->put_TlsRequired(VARIANT_TRUE);
    ASSERT_EQ(Start(TlsStartTls), S_OK);
    auto plain = Connect();
    // The rows run in order on one connection and build on each other: EHLO is a duplicate only
    // because the HELO before it was accepted. An unknown verb keeps its 500 and is not turned
    // into 530.
    const struct {
        const char* line;
        std::string reply;
    } cases[] = {
        {"MAIL FROM:<a@test>", kMustStartTls},
        {"RCPT TO:<b@test>", kMustStartTls},
        {"DATA", kMustStartTls},
        {"VRFY a", kMustStartTls},
        {"EXPN a", kMustStartTls},
        {"HELP", kMustStartTls},
        {"AUTH LOGIN", kMustStartTls},
        {"NOOP", "250 OK\r\n"},
        {"RSET", "250 OK\r\n"},
        {"HELO client.test", "250 mail.test Hello client.test, nice to meet you\r\n"},
        {"EHLO client.test", "503 Duplicate HELO/EHLO command.\r\n"},
        {"FOO", "500 Command unrecognized: \"FOO\"\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(plain->Command(c.line), c.reply) << c.line;
    // The 530 reply comes before any MailFrom event, so the host never learns of the refused
    // sender.
    EXPECT_FALSE(recorder.Has("MailFrom"));

    auto tls = StartTls(*plain);
    tls->Command("EHLO client.test");
    EXPECT_EQ(tls->Command("MAIL FROM:<a@test>").substr(0, 3), "250");
    EXPECT_EQ(tls->Command("HELP").substr(0, 4), "214-");
}

TEST_F(TlsSession, MailOverTlsShowsTheTransportToTheHost) {
    ASSERT_EQ(Start(TlsStartTls), S_OK);
    struct Seen {
        // Starts as a failure, so a callback that never ran is noticed where the result is
        // compared with S_OK.
        HRESULT hr = E_FAIL;
        VARIANT_BOOL secure = VARIANT_FALSE;
        std::string protocol, cipher;
    };
    // Copies the values out during the event, so that what is compared later is the state at that
    // moment. If the user object lacks the second interface, hr tells and the other fields keep
    // their defaults.
    auto read = [](ISmtpUser* user) {
        Seen seen;
        ComPtr<ISmtpUser2> user2;
        seen.hr = user->QueryInterface(IID_ISmtpUser2, user2.put_void());
        if (seen.hr != S_OK) return seen;
        Bstr protocol, cipher;
        user2->get_Secure(&seen.secure);
        user2->get_TlsProtocol(protocol.put());
        user2->get_TlsCipher(cipher.put());
        seen.protocol = protocol.utf8();
        seen.cipher = cipher.utf8();
        return seen;
    };
    Seen atConnect, atReceipt;
    // Connected is raised while the session is still in the clear, mailReceived after DATA over
    // TLS. Together they give a before and an after of one connection. Both are set before Connect
    // so that the first is not missed.
    recorder.connected = [&](ISmtpUser* user, SmtpActions&) { atConnect = read(user); };
    recorder.mailReceived = [&](ISmtpUser* user, SmtpActions&) { atReceipt = read(user); };

    auto plain = Connect();
    auto tls = StartTls(*plain);
    tls->Command("EHLO client.test");
    tls->Command("MAIL FROM:<a@test>");
    tls->Command("RCPT TO:<b@test>");
    EXPECT_EQ(tls->Command("DATA").substr(0, 3), "354");
    // Carries the whole message in one call. The last dot has no line end of its own, because
    // Command completes the line and with it the end of the data.
    EXPECT_EQ(tls->Command("Subject: over TLS\r\n\r\nbody\r\n."),
              "250 message accepted for delivery\r\n");

    EXPECT_EQ(atConnect.hr, S_OK);
    EXPECT_EQ(atConnect.secure, VARIANT_FALSE);
    EXPECT_EQ(atConnect.protocol, "");
    EXPECT_EQ(atConnect.cipher, "");
    EXPECT_EQ(atReceipt.secure, VARIANT_TRUE);
    // Compared with what the client's own OpenSSL session reports, so the test depends on no
    // particular protocol version or cipher.
    EXPECT_EQ(atReceipt.protocol, SSL_get_version(tls->ssl()));
    EXPECT_EQ(atReceipt.cipher, SSL_get_cipher_name(tls->ssl()));
    EXPECT_FALSE(atReceipt.cipher.empty());

    EXPECT_EQ(tls->Command("QUIT").substr(0, 4), "221 ");
    bool closeNotify = false;
    // WaitEnd reports the end of the stream, and the flag tells an orderly TLS close from a bare
    // end of the connection.
    EXPECT_TRUE(tls->WaitEnd(&closeNotify));
    EXPECT_TRUE(closeNotify) << "QUIT ends the stream with close_notify";
    EXPECT_EQ(recorder.CountOf("Disconnected"), 1u);
}

TEST_F(TlsSession, HostDisconnectSendsCloseNotify) {
    ASSERT_EQ(Start(TlsStartTls), S_OK);
    // The host keeps the user, so the connection lives on after Disconnect.
    ComPtr<ISmtpUser> kept;
    recorder.command = [&](ISmtpUser* user, BSTR& command) {
        // The handler sees every command, STARTTLS included, so the others must pass untouched or
        // the handshake would never be reached.
        if (ToUtf8(command) != "NOOP") return;
        kept = ComPtr<ISmtpUser>(user);
        user->Disconnect();
    };
    auto plain = Connect();
    auto tls = StartTls(*plain);
    // Sent without waiting for a reply, since the host disconnects while the command is being
    // handled.
    tls->Send("NOOP\r\n");
    bool closeNotify = false;
    EXPECT_TRUE(tls->WaitEnd(&closeNotify));
    EXPECT_TRUE(closeNotify);
}

TEST_F(TlsSession, ImplicitTlsGreetsAfterTheHandshake) {
    ASSERT_EQ(Start(TlsImplicit), S_OK);
    // Connect cannot be used here: it waits for a greeting in the clear, and with implicit TLS
    // none comes before the handshake.
    Client raw(port);
    EXPECT_EQ(raw.ReadFor(200), "") << "no greeting in the clear";
    // The host is asked about the connection before the handshake begins, which is why a denial
    // further down can come so early.
    EXPECT_TRUE(recorder.Has("Connecting"));
    TlsSmtpClient tls(raw.fd());
    ASSERT_TRUE(tls.Handshake());
    EXPECT_EQ(tls.ReadReply().substr(0, 4), "220 ");
    // The event may arrive later than the greeting, so messages are pumped until it is there or
    // the limit is reached. The check that follows then gives the verdict.
    PumpUntil([&] { return recorder.Has("StateChange 2 1"); }, 2000);
    EXPECT_TRUE(recorder.Has("StateChange 2 1"));
    EXPECT_EQ(tls.Command("STARTTLS"), "503 TLS already active\r\n");
    // AUTH is offered although AllowInsecureAuth was not set, because this session has been
    // encrypted from the start.
    EXPECT_NE(tls.Command("EHLO client.test").find("250-AUTH=LOGIN\r\n"), std::string::npos);
    EXPECT_EQ(tls.Command("NOOP"), "250 OK\r\n");

    // A client the host denies costs no handshake: it is closed without a byte.
    recorder.connecting = [](ISmtpUser*, SmtpActions& action) { action = Deny; };
    // The handler is replaced only after the first client was let in, so the denial concerns this
    // connection alone.
    Client denied(port);
    EXPECT_TRUE(denied.WaitClosed());
    EXPECT_EQ(denied.ReadFor(10), "");
}

// A deferred Connecting on an implicit TLS listener: the handshake waits for
// the verdict; Allow greets after it, Deny closes without a plaintext byte.
TEST_F(TlsSession, ImplicitTlsAfterADeferredConnecting) {
    ComPtr<ISmtpUser3> held;
    recorder.connecting = [&](ISmtpUser* user, SmtpActions&) {
        ASSERT_EQ(ComPtr<ISmtpUser>(user).As(&held), S_OK);
        EXPECT_EQ(held->Defer(), S_OK);
    };
    ASSERT_EQ(Start(TlsImplicit), S_OK);
    for (const SmtpActions verdict : {Allow, Deny}) {
        SCOPED_TRACE(verdict == Allow ? "Allow" : "Deny");
        Client raw(port);
        ASSERT_TRUE(PumpUntil([&] { return static_cast<bool>(held); }));
        TlsSmtpClient tls(raw.fd());
        // The client's hello waits unread until the verdict.
        EXPECT_FALSE(tls.Handshake(200));
        ASSERT_EQ(held->Complete(verdict, Bstr(u"554 5.7.1 not you").get()), S_OK);
        held.Reset();
        if (verdict == Allow) {
            ASSERT_TRUE(tls.Handshake());
            EXPECT_EQ(tls.ReadReply(), "554 5.7.1 not you\r\n")
                << "the reply in the greeting's place";
            EXPECT_EQ(tls.Command("NOOP"), "250 OK\r\n");
        } else {
            EXPECT_TRUE(raw.WaitClosed());
            EXPECT_EQ(raw.ReadFor(10), "");
        }
    }
}

TEST_F(TlsSession, ImplicitTlsBehindABalancer) {
    // The balancer's header comes in the clear, then the client's handshake.
    server2->put_ProxyProtocol(1);
    // A /32 network covers one address, the loopback address from which this test connects in the
    // balancer's place.
    server2->put_ProxyTrustedNetworks(Bstr(u"127.0.0.1/32").get());
    std::string hostname;
    recorder.connecting = [&](ISmtpUser* user, SmtpActions&) {
        hostname = Text(user, &ISmtpUser::get_Hostname);
    };
    ASSERT_EQ(Start(TlsImplicit), S_OK);
    Client raw(port);
    // Must go out before the handshake starts on the same socket, because the server expects this
    // line ahead of the first TLS byte.
    raw.Send("PROXY TCP4 192.0.2.7 127.0.0.1 40000 465\r\n");
    TlsSmtpClient tls(raw.fd());
    ASSERT_TRUE(tls.Handshake());
    EXPECT_EQ(tls.ReadReply().substr(0, 4), "220 ");
    EXPECT_EQ(hostname, "192.0.2.7");
    EXPECT_EQ(tls.Command("NOOP"), "250 OK\r\n");
}

TEST_F(TlsSession, AFailedHandshakeEndsOnlyItsConnection) {
    ASSERT_EQ(Start(TlsImplicit), S_OK);
    Client good(port);
    TlsSmtpClient tls(good.fd());
    ASSERT_TRUE(tls.Handshake());
    EXPECT_EQ(tls.ReadReply().substr(0, 4), "220 ");

    Client noise(port);
    std::string bytes;
    // Makes bytes that are the same in every run: 7, then 158, then 53. The first is no TLS record
    // type, so they cannot be read as the start of a handshake.
    for (int i = 0; i < 600; ++i) bytes += static_cast<char>((i * 151 + 7) & 0xFF);
    noise.Send(bytes);
    EXPECT_TRUE(noise.WaitClosed());
    PumpUntil([&] { return recorder.Has("Disconnected"); }, 2000);
    // One event belongs to the noisy client. A second would mean that the established session had
    // been ended as well.
    EXPECT_EQ(recorder.CountOf("Disconnected"), 1u);
    EXPECT_EQ(tls.Command("NOOP"), "250 OK\r\n") << "the other session goes on";
}

TEST_F(TlsSession, PlaintextInsteadOfAHandshakeAfterStartTls) {
    ASSERT_EQ(Start(TlsStartTls), S_OK);
    auto plain = Connect();
    EXPECT_EQ(plain->Command("STARTTLS"), "220 Ready to start TLS\r\n");
    // After the 220 reply the server takes all input as TLS records. This line must end the
    // connection and not be carried out as a command.
    plain->Send("MAIL FROM:<a@test>\r\n");
    EXPECT_TRUE(plain->WaitClosed());
    EXPECT_FALSE(recorder.Has("Command MAIL"));
    PumpUntil([&] { return recorder.Has("Disconnected"); }, 2000);
    EXPECT_TRUE(recorder.Has("Disconnected"));
}

TEST_F(TlsSession, TheIdleTimeoutCoversTheHandshake) {
    // Set before Start and kept short. The client then sends nothing, so only the idle timeout can
    // close the connection within the wait below.
    server->put_Timeout(1);
    ASSERT_EQ(Start(TlsImplicit), S_OK);
    Client silent(port);
    EXPECT_TRUE(silent.WaitClosed(4000));
    EXPECT_EQ(silent.ReadFor(10), "") << "no plaintext time-out line inside a handshake";
    PumpUntil([&] { return recorder.Has("Disconnected"); }, 2000);
    EXPECT_TRUE(recorder.Has("Disconnected"));
}

// The certificate a TLS client was shown, in PEM.
std::string PeerCertificate(const TlsSmtpClient& tls) {
    X509* cert = SSL_get1_peer_certificate(tls.ssl());
    if (cert == nullptr) return "(none)";
    std::string pem = tlstest::CertPem(cert);
    X509_free(cert);
    return pem;
}

// ReloadTls: the connections after it get the new identity, a connection
// already secured keeps going, and an unusable file keeps the identity in use.
TEST_F(TlsSession, ReloadTlsServesANewIdentityToNewConnections) {
    ComPtr<IovtSmtpServer3> server3;
    ASSERT_EQ(server->QueryInterface(IID_IovtSmtpServer3, server3.put_void()), S_OK);
    ASSERT_EQ(Start(TlsStartTls), S_OK);
    auto first = Connect();
    auto firstTls = StartTls(*first);
    const std::string before = PeerCertificate(*firstTls);
    EXPECT_EQ(before, tlstest::ReadText(identity.certificateFile));

    const tlstest::Identity renewed =
        tlstest::WriteIdentity(dir.path(), "renewed", tlstest::KeyKind::kEcdsaP256);
    Files(renewed.certificateFile, renewed.keyFile);
    EXPECT_EQ(server3->ReloadTls(), S_OK);
    auto second = Connect();
    auto secondTls = StartTls(*second);
    EXPECT_EQ(PeerCertificate(*secondTls), tlstest::ReadText(renewed.certificateFile));
    EXPECT_EQ(firstTls->Command("NOOP"), "250 OK\r\n") << "the first session goes on";

    const std::string garbage = dir.File("garbage.pem");
    tlstest::WriteText(garbage, "not a key\n");
    Files(renewed.certificateFile, garbage);
    EXPECT_EQ(server3->ReloadTls(), kTlsIdentityError);
    EXPECT_NE(ErrorDescription().find(garbage), std::string::npos);
    auto third = Connect();
    auto thirdTls = StartTls(*third);
    EXPECT_EQ(PeerCertificate(*thirdTls), tlstest::ReadText(renewed.certificateFile));
    EXPECT_EQ(secondTls->Command("NOOP"), "250 OK\r\n");
}

TEST_F(TlsSession, StartFailsOnAnUnusableIdentity) {
    // The other identity uses RSA while the server's certificate is ECDSA, so its key differs in
    // kind and not just in value.
    tlstest::Identity other =
        tlstest::WriteIdentity(dir.path(), "other", tlstest::KeyKind::kRsa2048);
    const std::string garbage = dir.File("garbage.pem");
    tlstest::WriteText(garbage, "not a certificate\n");
    const std::string missing = dir.File("missing.pem");
    const struct {
        std::string certificate, key;
        std::string named;  // the file the description names
    } cases[] = {
        {missing, identity.keyFile, missing},
        {identity.certificateFile, missing, missing},
        {garbage, identity.keyFile, garbage},
        {identity.certificateFile, garbage, garbage},
        {identity.certificateFile, other.keyFile, other.keyFile},
        {"", identity.keyFile, "certificate"},
    };
    for (const auto& c : cases) {
        Files(c.certificate, c.key);
        // The identity error leaves the retry loop on the first attempt, so the port stored in the
        // fixture is the one that was tried.
        EXPECT_EQ(Start(TlsStartTls), kTlsIdentityError) << c.certificate << " " << c.key;
        // Read before anything else is called on the server, as a later call could replace or
        // clear the thread's error object.
        EXPECT_NE(ErrorDescription().find(c.named), std::string::npos) << c.named;
        Client refused(port);
        EXPECT_FALSE(refused.connected()) << "nothing listens";
    }
    // Only Start reads the files: the listener's settings take their values meanwhile.
    Files(missing, missing);
    // Both paths name a missing file by now, yet the setters below must return S_OK. The last
    // Start runs with the same paths and succeeds only because its mode needs no identity.
    server2->put_TlsMode(TlsStartTls);
    EXPECT_EQ(server->put_Port(FreePort()), S_OK);
    EXPECT_EQ(server->put_BindIP(Bstr::FromUtf8("127.0.0.1").get()), S_OK);
    // TlsNone never reads the files.
    EXPECT_EQ(Start(TlsNone), S_OK);
}

}  // namespace
}  // namespace ovt::test
