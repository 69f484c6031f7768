#include "fuzz/session_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ovtSmtpSrv.h"
#include "tls/test_pki.h"

namespace ovt::fuzz {

namespace {

using Clock = std::chrono::steady_clock;

void Check(bool condition, const char* what, const std::string& detail = std::string()) {
    if (!condition) {
        std::fprintf(stderr, "session check failed: %s\n%s\n", what, detail.c_str());
        std::abort();
    }
}

enum class Event : uint8_t {
    Connecting,
    Connected,
    StateChange,
    Command,
    VerifyAddress,
    MailFrom,
    MailTo,
    MailStart,
    MailReceived,
    MailReset,
    Authenticate,
    Disconnected,
    None,
};

enum class Act : uint8_t { Disconnect, ReleaseUser, ReleaseServer, Stop };

// What the host does, read from the input's first bytes.
struct HostPlan {
    explicit HostPlan(const uint8_t* b) {
        authentication = static_cast<SmtpAuthentications>(b[0] & 31);
        addFromLine = (b[0] & 32) != 0;
        holdUser = (b[0] & 64) != 0;
        sendsText = (b[0] & 128) != 0;
        actOn = (b[1] & 15) < static_cast<uint8_t>(Event::None) ? static_cast<Event>(b[1] & 15)
                                                                : Event::None;
        act = static_cast<Act>((b[1] >> 4) & 3);
        actAt = 1 + (b[1] >> 6);
        commandRewrite = b[2] & 3;
        denyFrom = (b[2] & 4) != 0;
        denyTo = (b[2] & 8) != 0;
        denyMessage = (b[2] & 16) != 0;
        authAnswer = (b[2] >> 5) & 3;
        connectingSeven = (b[2] & 128) != 0;
        verifyAnswer = b[3] & 3;
        addressRewrite = (b[3] >> 2) & 3;
        namesFile = (b[3] & 16) != 0;
        appends = (b[3] & 32) != 0;
        presetsCredentials = (b[3] & 64) != 0;
        deniesConnection = b[3] == 0xFF;
        breaksLines = (b[3] & 128) != 0 && !deniesConnection;
        chunking = (b[4] & 1) != 0;
        binaryMime = (b[4] & 2) != 0;
        lmtp = (b[4] & 4) != 0;
        enhancedCodes = (b[4] & 8) != 0;
        strictParameters = (b[4] & 16) != 0;
        dsn = (b[4] & 32) != 0;
        smtpUtf8 = (b[4] & 64) != 0;
    }
    SmtpAuthentications authentication;
    bool addFromLine, holdUser, sendsText;
    Event actOn;
    Act act;
    int actAt;
    uint8_t commandRewrite;  // 0 keep, 1 empty, 2 NOOP, 3 QUIT; for lines of odd length
    bool denyFrom, denyTo, denyMessage;
    uint8_t authAnswer;  // 0 Deny, 1 Allow, 2 the value 7, 3 compare with the password "secret"
    bool connectingSeven;
    uint8_t verifyAnswer;    // 0 none, 1 a text, 2 a number, 3 a text by reference
    uint8_t addressRewrite;  // 0 keep, 1 empty, 2 another address, 3 a very long one
    bool namesFile, appends, presetsCredentials, deniesConnection;
    // The host's texts (greeting, goodbye, MyHostname, Hostname, VRFY answers,
    // rewritten addresses) hold CR and LF followed by a would-be reply line.
    bool breaksLines;
    // The extensions offered.
    bool chunking, binaryMime, lmtp, enhancedCodes, strictParameters, dsn, smtpUtf8;
};

// What a host text with line breaks carries after them.
constexpr const char* kInjected = "INJECTED";

// The state that lives from one input to the next.
struct Harness;
Harness& TheHarness();

class Host final : public ServerEventSink {
  public:
    void Begin(const HostPlan* plan) {
        plan_ = plan;
        for (int& n : seen_) n = 0;
        acted = false;
        listenerClosed = false;
        sent = false;
    }
    void End() {
        held.Reset();
        plan_ = nullptr;
        input = nullptr;
    }

    bool acted = false;
    // What the client sends, and where the message being received starts in its file.
    const std::string* input = nullptr;
    int64_t messageOffset = 0;
    bool listenerClosed = false;  // the server was stopped or released
    bool sent = false;            // the host sent text of its own
    ComPtr<ISmtpUser> held;

    void OnConnecting(ISmtpUser* u, SmtpActions& a) override {
        if (plan_->deniesConnection) a = Deny;
        if (plan_->connectingSeven) a = static_cast<SmtpActions>(7);
        Maybe(Event::Connecting, u);
    }
    void OnConnected(ISmtpUser* u, SmtpActions&) override {
        if (plan_->holdUser) held = ComPtr<ISmtpUser>(u);
        if (plan_->breaksLines) u->put_Hostname(Bstr(u"peer\r\n250 INJECTED").get());
        if (plan_->presetsCredentials) {
            u->put_Username(Bstr(u"preset").get());
            u->put_Password(Bstr(u"secret").get());
        }
        Maybe(Event::Connected, u);
    }
    void OnStateChange(ISmtpUser* u, SmtpUserStates, SmtpUserStates) override {
        Maybe(Event::StateChange, u);
    }
    void OnCommand(ISmtpUser* u, BSTR& command) override {
        const UINT length = SysStringLen(command);
        if (length % 2 == 1) {
            switch (plan_->commandRewrite) {
                case 1:
                    SetText(command, "");
                    break;
                case 2:
                    SetText(command, "NOOP");
                    break;
                case 3:
                    SetText(command, "QUIT");
                    break;
                default:
                    break;
            }
        }
        if (plan_->sendsText && length % 3 == 0) {
            sent = true;
            u->Send(Bstr(u"host text without a line end").get());
        }
        Maybe(Event::Command, u);
    }
    void OnVerifyAddress(ISmtpUser* u, BSTR, VARIANT& response) override {
        switch (plan_->verifyAnswer) {
            case 1:
                SetResponse(response, plan_->breaksLines
                                          ? "Some One\r\n250 INJECTED <someone@fuzz.test>\n\r"
                                          : "Some One <someone@fuzz.test>");
                break;
            case 2:
                VariantClear(&response);
                response.vt = VT_I4;
                response.lVal = 250;
                break;
            case 3:
                VariantClear(&response);
                response.vt = VT_BYREF | VT_BSTR;
                response.pbstrVal = &byReference_;
                break;
            default:
                break;
        }
        Maybe(Event::VerifyAddress, u);
    }
    void OnMailFrom(ISmtpUser* u, BSTR& address, SmtpActions& a) override {
        Rewrite(address);
        if (plan_->denyFrom) a = Deny;
        Maybe(Event::MailFrom, u);
    }
    void OnMailTo(ISmtpUser* u, BSTR& address, SmtpActions& a) override {
        Rewrite(address);
        if (plan_->denyTo) a = Deny;
        Maybe(Event::MailTo, u);
    }
    void OnMailStart(ISmtpUser* u) override;
    void OnMailReceived(ISmtpUser* u, SmtpActions& a) override {
        CheckStoredMessage(u);
        if (plan_->denyMessage) a = Deny;
        Maybe(Event::MailReceived, u);
    }
    void OnMailReset(ISmtpUser* u) override { Maybe(Event::MailReset, u); }
    void OnAuthenticate(ISmtpUser* u, BSTR, BSTR password, SmtpAuthentications method,
                        SmtpActions& a) override {
        switch (plan_->authAnswer) {
            case 1:
                a = Allow;
                break;
            case 2:
                a = static_cast<SmtpActions>(7);
                break;
            case 3: {
                std::string expected = "secret";
                if (method == AuthCramMD5) {
                    Bstr answer;
                    u->CalcCramMD5(Bstr(u"secret").get(), answer.put());
                    expected = answer.utf8();
                }
                a = ToUtf8(password) == expected ? Allow : Deny;
                break;
            }
            default:
                break;
        }
        Maybe(Event::Authenticate, u);
    }
    void OnDisconnected(ISmtpUser* u) override { Maybe(Event::Disconnected, u); }

  private:
    void Rewrite(BSTR& address) {
        switch (plan_->addressRewrite) {
            case 1:
                SetText(address, "");
                break;
            case 2:
                SetText(address, plan_->breaksLines ? "<rewritten@fuzz.test>\r\n250 INJECTED\n"
                                                    : "<rewritten@fuzz.test>");
                break;
            case 3:
                SetText(address, "<" + std::string(3000, 'x') + "@fuzz.test>");
                break;
            default:
                break;
        }
    }
    void Maybe(Event e, ISmtpUser* u);
    void CheckStoredMessage(ISmtpUser* u);

    const HostPlan* plan_ = nullptr;
    int seen_[static_cast<int>(Event::None)] = {};
    BSTR byReference_ = SysAllocString(u"By Reference <byref@fuzz.test>");
};

struct Harness {
    Harness() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ovt-fuzz-XXXXXX";
        Check(::mkdtemp(pattern.data()) != nullptr, "a directory for the messages");
        directory = pattern;
        // The messages' temporary files go here, and the directory goes at exit.
        ::setenv("TMPDIR", directory.c_str(), 1);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(TheHarness().directory, ec);
        });
        namedFile = directory + "/named.eml";
        // The server offers STARTTLS: a STARTTLS line in the input switches the
        // connection, and what follows it meets the handshake. The identity
        // lives beside the messages' directory.
        std::string tls = directory + "-tls";
        Check(::mkdir(tls.c_str(), 0700) == 0, "a directory for the TLS identity");
        identity = tlstest::WriteIdentity(tls, "fuzz", tlstest::KeyKind::kEcdsaP256);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(TheHarness().directory + "-tls", ec);
        });
        PumpMessages(0);  // the thread's loop, with its descriptors, for good
    }

    // A started server, made anew when an input released it.
    void EnsureServer() {
        if (!server) {
            CoCreateInstance(CLSID_ovtSmtpServer, nullptr, CLSCTX_INPROC_SERVER, IID_IovtSmtpServer,
                             server.put_void());
            Check(static_cast<bool>(server), "the server is made");
            // Attached without holding the connection point, so that the host
            // can let the server go from inside an event.
            ComPtr<IConnectionPointContainer> container;
            server->QueryInterface(IID_IConnectionPointContainer, container.put_void());
            ComPtr<IConnectionPoint> point;
            container->FindConnectionPoint(DIID__IovtSmtpServerEvents, point.put());
            DWORD cookie = 0;
            Check(point->Advise(static_cast<IDispatch*>(&host), &cookie) == S_OK, "advise");
            server->put_BindIP(Bstr(u"127.0.0.1").get());
            server->put_MyHostname(Bstr(u"fuzz.test").get());
            // The texts of a host without line breaks in them.
            Bstr text;
            server->get_GreetingMessage(text.put());
            greeting = text.get() != nullptr ? std::u16string(text.get()) : std::u16string();
            server->get_GoodbyeMessage(text.put());
            goodbye = text.get() != nullptr ? std::u16string(text.get()) : std::u16string();
            ComPtr<IovtSmtpServer2> server2;
            server->QueryInterface(IID_IovtSmtpServer2, server2.put_void());
            Check(static_cast<bool>(server2), "the server's second interface");
            server2->put_TlsMode(TlsStartTls);
            server2->put_TlsCertificateFile(Bstr::FromUtf8(identity.certificateFile).get());
            server2->put_TlsKeyFile(Bstr::FromUtf8(identity.keyFile).get());
            // AUTH stays available in the clear, for the exchange's inputs.
            server2->put_AllowInsecureAuth(VARIANT_TRUE);
        }
        VARIANT_BOOL started = VARIANT_FALSE;
        server->get_Activated(&started);
        for (int attempt = 0; started == VARIANT_FALSE && attempt < 20; ++attempt) {
            port = FreePort();
            server->put_Port(port);
            if (SUCCEEDED(server->Start())) started = VARIANT_TRUE;
        }
        Check(started == VARIANT_TRUE, "the server starts");
    }

    static LONG FreePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof(a);
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                           ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0;
        ::close(fd);
        Check(bound, "a free port", std::strerror(errno));
        return ntohs(a.sin_port);
    }

    SHORT UserCount() {
        if (!server) return 0;
        ComPtr<ISmtpUsers> users;
        server->get_Users(users.put());
        SHORT n = -1;
        users->get_Count(&n);
        return n;
    }

    std::string directory;
    std::string namedFile;
    std::u16string greeting, goodbye;
    tlstest::Identity identity;
    ComPtr<IovtSmtpServer> server;
    LONG port = 0;
    Host host;
};

Harness& TheHarness() {
    static Harness* harness = new Harness();  // lives to the end of the process
    return *harness;
}

void Host::OnMailStart(ISmtpUser* u) {
    messageOffset = 0;
    if (plan_->namesFile && plan_->appends) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(TheHarness().namedFile, ec);
        if (!ec) messageOffset = static_cast<int64_t>(size);
    }
    if (plan_->namesFile) {
        ComPtr<ISmtpMessage> m;
        u->get_Message(m.put());
        m->put_Filename(Bstr::FromUtf8(TheHarness().namedFile).get());
        m->put_FileAppend(plan_->appends ? VARIANT_TRUE : VARIANT_FALSE);
    }
    Maybe(Event::MailStart, u);
}

void Host::Maybe(Event e, ISmtpUser* u) {
    if (e != plan_->actOn || acted || ++seen_[static_cast<int>(e)] != plan_->actAt) return;
    acted = true;
    Harness& h = TheHarness();
    switch (plan_->act) {
        case Act::Disconnect:
            u->Disconnect();
            break;
        case Act::ReleaseUser:
            u->Disconnect();
            held.Reset();
            break;
        case Act::ReleaseServer:
            listenerClosed = true;
            h.server.Reset();
            break;
        case Act::Stop:
            listenerClosed = true;
            h.server->Stop();
            break;
    }
}

// Whether the client's bytes from `at` on hold `lines` as data lines (each
// with one leading dot when it was sent with one, ended by CR LF or, unless
// it ends with a CR, by a bare LF) followed by the end-of-data line.
bool SentAsData(std::string_view sent, size_t at, const std::vector<std::string_view>& lines) {
    for (const std::string_view line : lines) {
        if (at < sent.size() && sent[at] == '.') {
            ++at;
        } else if (!line.empty() && line.front() == '.') {
            return false;  // a stored leading dot was sent doubled
        }
        if (sent.substr(at, line.size()) != line) return false;
        at += line.size();
        if (sent.substr(at, 2) == "\r\n") {
            at += 2;
        } else if (sent.substr(at, 1) == "\n" && (line.empty() || line.back() != '\r')) {
            at += 1;
        } else {
            return false;
        }
    }
    return sent.substr(at, 3) == ".\r\n" && (at == 0 || sent.substr(at - 2, 2) == "\r\n");
}

// The octets of the BDAT chunks of one message in the client's bytes, from
// the BDAT line at `at` to the chunk sent with LAST; the other lines between
// the chunks (NOOP) are passed over. A host that rewrites lines of odd
// length (`rewrite`) makes such a BDAT line another command (its octets
// then come as lines) or takes it on itself (its octets are dropped). False
// when there is no such message.
bool ChunksFrom(std::string_view sent, size_t at, uint8_t rewrite, std::string* octets) {
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    const auto upper = [](char c) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    };
    octets->clear();
    bool begun = false;
    while (at < sent.size()) {
        const size_t lf = sent.find('\n', at);
        if (lf == std::string_view::npos) return false;
        std::string_view line = sent.substr(at, lf - at);
        at = lf + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = line.substr(0, line.find('\0'));  // the line as handed on ends at a NUL
        const size_t space = line.find(' ');
        const bool bdat = space == 4 && upper(line[0]) == 'B' && upper(line[1]) == 'D' &&
                          upper(line[2]) == 'A' && upper(line[3]) == 'T';
        if (!bdat) {
            if (!begun) return false;  // the message starts with a chunk
            continue;
        }
        std::string_view argument = line.substr(5);
        while (!argument.empty() && blank(argument.front())) argument.remove_prefix(1);
        while (!argument.empty() && blank(argument.back())) argument.remove_suffix(1);
        size_t digits = 0;
        uint64_t count = 0;
        while (digits < argument.size() &&
               std::isdigit(static_cast<unsigned char>(argument[digits]))) {
            if (++digits > 18) return false;
            count = count * 10 + static_cast<uint64_t>(argument[digits - 1] - '0');
        }
        if (digits == 0 || count > sent.size() - at) return false;
        if (rewrite != 0 && line.size() % 2 == 1) {
            if (rewrite == 1) at += static_cast<size_t>(count);
            continue;
        }
        std::string_view rest = argument.substr(digits);
        bool last = false;
        if (!rest.empty()) {
            if (rest.front() != ' ') return false;  // refused: the message ends there
            while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
            last = rest.size() == 4 && upper(rest[0]) == 'L' && upper(rest[1]) == 'A' &&
                   upper(rest[2]) == 'S' && upper(rest[3]) == 'T';
            if (!last) return false;
        }
        begun = true;
        octets->append(sent.substr(at, static_cast<size_t>(count)));
        at += static_cast<size_t>(count);
        if (last) return true;
    }
    return false;
}

// Stored BDAT octets without the mboxrd quoting: one ">" less at the start
// of every line that begins with ">" and then any number of ">" and "From ".
std::string Unquoted(std::string_view stored) {
    std::string plain;
    bool lineStart = true;
    for (size_t i = 0; i < stored.size(); ++i) {
        if (lineStart && stored[i] == '>') {
            size_t j = i;
            while (j < stored.size() && stored[j] == '>') ++j;
            if (stored.substr(j, 5) == "From ") continue;  // this ">" is the quote
        }
        lineStart = stored[i] == '\n';
        plain += stored[i];
    }
    return plain;
}

// Every accepted message's file holds what the client sent as its data: the
// data lines with one leading dot removed, each with CR LF, then one closing
// CR LF; with the From line first and mboxrd quoting when AddFromLine is on.
// A message sent in BDAT chunks is their octets as they came.
void Host::CheckStoredMessage(ISmtpUser* u) {
    ComPtr<ISmtpMessage> message;
    u->get_Message(message.put());
    Bstr name;
    message->get_Filename(name.put());
    std::ifstream file(name.utf8(), std::ios::binary);
    std::string stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    Check(static_cast<int64_t>(stored.size()) >= messageOffset, "the message file keeps its start");
    std::string_view body(stored);
    body.remove_prefix(static_cast<size_t>(messageOffset));
    if (plan_->addFromLine) {
        const size_t end = body.find("\r\n");
        Check(body.substr(0, 5) == "From " && end != std::string_view::npos, "the From line",
              std::string(body.substr(0, 80)));
        body.remove_prefix(end + 2);
    }
    Check(body.size() >= 2 && body.substr(body.size() - 2) == "\r\n", "the closing CR LF",
          std::string(body));
    body.remove_suffix(2);
    const std::string_view clientBytes(*input);
    if (plan_->chunking) {
        const std::string octets = plan_->addFromLine ? Unquoted(body) : std::string(body);
        std::string chunks;
        for (size_t at = 0; at < clientBytes.size();) {
            if (ChunksFrom(clientBytes, at, plan_->commandRewrite, &chunks) && chunks == octets) {
                return;
            }
            const size_t lf = clientBytes.find('\n', at);
            if (lf == std::string_view::npos) break;
            at = lf + 1;
        }
    }
    std::vector<std::string_view> lines;
    while (!body.empty()) {
        const size_t end = body.find("\r\n");
        Check(end != std::string_view::npos, "every stored line ends with CR LF (or BDAT's)",
              std::string(body));
        std::string_view line = body.substr(0, end);
        if (plan_->addFromLine) {
            size_t quotes = 0;
            while (quotes < line.size() && line[quotes] == '>') ++quotes;
            if (line.substr(quotes, 5) == "From ") {
                Check(quotes > 0, "a body line that begins with From is quoted", std::string(line));
                line.remove_prefix(1);
            }
        }
        lines.push_back(line);
        body.remove_prefix(end + 2);
    }
    for (size_t at = 0; at <= clientBytes.size();) {
        if (SentAsData(clientBytes, at, lines)) return;
        const size_t lf = clientBytes.find('\n', at);
        if (lf == std::string_view::npos) break;
        at = lf + 1;
    }
    Check(false, "the stored message is what the client sent after dot removal", stored);
}

int OpenDescriptors() {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
    return count - 1;  // the directory's own
}

bool OnlyNamedFileLeft(const Harness& h) {
    DIR* dir = ::opendir(h.directory.c_str());
    if (dir == nullptr) return false;
    bool clean = true;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name != "named.eml") clean = false;
    }
    ::closedir(dir);
    return clean;
}

// Every line the server sent: three digits, a space or a hyphen, CR LF at the
// end. The last line may be cut short when the session ended while it was
// still queued.
// A reply may echo what the client sent (an address, a verb), so a line that
// starts with the marker is a forgery only when the client never sent it.
void CheckReplies(const std::string& out, bool heldUser, bool clientSentMarker) {
    size_t start = 0;
    bool afterGoodbye = false;
    while (start < out.size()) {
        const size_t lf = out.find('\n', start);
        if (lf == std::string::npos) break;
        const std::string line = out.substr(start, lf - start);
        Check(!afterGoodbye || heldUser, "nothing follows the goodbye", out);
        Check(line.size() >= 4 && line.back() == '\r', "a reply line ends with CR LF", line);
        Check(std::isdigit(static_cast<unsigned char>(line[0])) &&
                  std::isdigit(static_cast<unsigned char>(line[1])) &&
                  std::isdigit(static_cast<unsigned char>(line[2])) &&
                  (line[3] == ' ' || line[3] == '-'),
              "a reply line starts with its code", line);
        if (start == 0) Check(line.compare(0, 4, "220 ") == 0, "the greeting comes first", line);
        Check(clientSentMarker || line.compare(4, std::strlen(kInjected), kInjected) != 0,
              "no host text makes a reply line of its own", out);
        if (line.compare(0, 4, "221 ") == 0) afterGoodbye = true;
        start = lf + 1;
    }
}

// A client connected to the server. A refused connection is a fault (the
// server listens); the system running out of ports for clients, which many
// connections in TIME_WAIT cause on a busy machine, is waited out for a while
// and then gives -1.
int ConnectClient(LONG port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        // Connecting without blocking, so that the fuzzer's timer signals do
        // not interrupt it.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        Check(fd >= 0, "a socket for the client");
        int err = 0;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                while (::poll(&p, 1, 5000) < 0 && errno == EINTR) {
                }
                socklen_t length = sizeof(err);
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
                if (err == 0 && (p.revents & POLLOUT) == 0) err = ETIMEDOUT;
            }
        }
        if (err == 0) return fd;
        ::close(fd);
        Check(err == EADDRNOTAVAIL || err == EAGAIN || err == EADDRINUSE, "the client connects",
              std::strerror(err));
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "no port for a client (%s); input skipped\n", std::strerror(err));
            return -1;
        }
        PumpMessages(10);
    }
}

}  // namespace

void RunSession(const uint8_t* choices, size_t choiceCount, std::string_view prefix,
                std::string_view stream) {
    uint8_t bytes[kHostChoiceBytes] = {};
    std::memcpy(bytes, choices, choiceCount < kHostChoiceBytes ? choiceCount : kHostChoiceBytes);
    const HostPlan plan(bytes);
    Harness& h = TheHarness();
    h.EnsureServer();
    h.server->put_Authentication(plan.authentication);
    h.server->put_AddFromLine(plan.addFromLine ? VARIANT_TRUE : VARIANT_FALSE);
    h.server->put_GreetingMessage(
        Bstr(plan.breaksLines ? u"hi\r\n250 INJECTED" : h.greeting.c_str()).get());
    h.server->put_GoodbyeMessage(
        Bstr(plan.breaksLines ? u"bye\n250 INJECTED\r" : h.goodbye.c_str()).get());
    h.server->put_MyHostname(
        Bstr(plan.breaksLines ? u"fuzz.test\r250 INJECTED" : u"fuzz.test").get());
    {
        ComPtr<IovtSmtpServer3> server3;
        h.server->QueryInterface(IID_IovtSmtpServer3, server3.put_void());
        Check(static_cast<bool>(server3), "the server's third interface");
        const auto flag = [](bool on) { return on ? VARIANT_TRUE : VARIANT_FALSE; };
        server3->put_Chunking(flag(plan.chunking));
        server3->put_BinaryMime(flag(plan.binaryMime));
        server3->put_Lmtp(flag(plan.lmtp));
        server3->put_EnhancedStatusCodes(flag(plan.enhancedCodes));
        server3->put_StrictParameters(flag(plan.strictParameters));
        server3->put_Dsn(flag(plan.dsn));
        server3->put_SmtpUtf8(flag(plan.smtpUtf8));
    }
    const int descriptorsBefore = OpenDescriptors();
    h.host.Begin(&plan);

    const int client = ConnectClient(h.port);
    if (client < 0) {
        h.host.End();
        return;  // the system had no port for the client: nothing to learn from this input
    }

    std::string input(prefix);
    input.append(stream);
    h.host.input = &input;
    std::string out;
    size_t sent = 0;
    bool finished = false, eof = false;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!eof) {
        Check(Clock::now() < deadline, "the session ends once the client has closed", out);
        if (sent < input.size()) {
            const ssize_t n =
                ::send(client, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
            if (n < 0 && errno != EAGAIN) sent = input.size();  // the server has gone
        } else if (!finished) {
            ::shutdown(client, SHUT_WR);
            finished = true;
        }
        PumpMessages(1);
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(client, buf, sizeof(buf), 0);
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 || errno != EAGAIN) eof = true;
            break;
        }
        // A user the host holds after its session ended keeps its connection:
        // the host lets go of it then.
        SHORT index = 0;
        if (h.host.held && FAILED(h.host.held->get_Index(&index))) h.host.held.Reset();
    }
    ::close(client);
    h.host.End();
    for (int i = 0; i < 100 && h.UserCount() != 0; ++i) PumpMessages(1);
    PumpMessages(0);

    Check(h.UserCount() == 0, "no user is left in the collection");
    if (plan.deniesConnection && !plan.connectingSeven) {
        Check(out.empty(), "a client refused in Connecting gets nothing", out);
    }
    // After "220 Ready to start TLS" come TLS records (an alert for bytes that
    // are no handshake), not reply lines.
    constexpr std::string_view kTlsReady = "\r\n220 Ready to start TLS\r\n";
    if (const size_t ready = out.find(kTlsReady); ready != std::string::npos) {
        out.resize(ready + kTlsReady.size());
    }
    if (!h.host.sent) {
        CheckReplies(out, plan.holdUser, input.find(kInjected) != std::string::npos);
    }
    Check(OnlyNamedFileLeft(h), "no temporary message file outlives its message");
    std::remove(h.namedFile.c_str());
    const int descriptorsAfter = OpenDescriptors() + (h.host.listenerClosed ? 1 : 0);
    Check(descriptorsAfter == descriptorsBefore, "no descriptor outlives the session",
          std::to_string(descriptorsBefore) + " before, " + std::to_string(descriptorsAfter) +
              " after");
}

}  // namespace ovt::fuzz
