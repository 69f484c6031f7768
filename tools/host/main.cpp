// ovt-smtpd: receives mail with the SMTP server component and stores it.
//
// Exit status: 0 after a clean stop (SIGINT, SIGTERM: see service_signals.h),
// --help or --version; 1 when a server or the storage cannot start; 2 for bad
// arguments, options that contradict each other, or a users file it refuses.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/address_failures.h"
#include "auth/auth_policy.h"
#include "auth/auth_service.h"
#include "auth/authenticator.h"
#include "auth/users_file.h"
#include "auth/users_store.h"
#include "capture/capture_service.h"
#include "handoff/handoff_targets.h"
#include "handoff/job_pool.h"
#include "host_sink.h"
#include "logs/event_log.h"
#include "loop_timers.h"
#include "options/host_options.h"
#include "ovt/version.h"
#include "ovtSmtpSrv.h"
#include "service_signals.h"
#include "storage/mail_storage.h"

namespace {

using namespace ovt::host;

// Why a server could not start, once: the system's words for a socket error
// (the component reports the Windows Sockets number of the errno), the error
// object's text for the others (a TLS file names itself and its fault).
std::string StartFailure(HRESULT hr) {
    static const struct {
        int wsa;
        int err;
    } kSocketErrors[] = {
        {10013, EACCES},     {10022, EINVAL},        {10024, EMFILE},  {10047, EAFNOSUPPORT},
        {10048, EADDRINUSE}, {10049, EADDRNOTAVAIL}, {10055, ENOBUFS},
    };
    const auto code = static_cast<uint32_t>(hr);
    if ((code & 0xFFFF0000u) == 0x800A0000u) {
        for (const auto& row : kSocketErrors) {
            if (static_cast<uint32_t>(row.wsa) == (code & 0xFFFFu)) {
                ovt::ComPtr<IErrorInfo> ignored;
                GetErrorInfo(0, ignored.put());  // the component's own text says less
                return std::strerror(row.err);
            }
        }
    }
    ovt::ComPtr<IErrorInfo> info;
    ovt::Bstr description;
    if (GetErrorInfo(0, info.put()) == S_OK && info) info->GetDescription(description.put());
    if (description.length() > 0) return description.utf8();
    char text[32];
    std::snprintf(text, sizeof text, "error 0x%08X", static_cast<unsigned>(code));
    return text;
}

std::string ErrorDescription(HRESULT hr) {
    ovt::ComPtr<IErrorInfo> info;
    ovt::Bstr description;
    if (GetErrorInfo(0, info.put()) == S_OK && info) info->GetDescription(description.put());
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    return description.length() > 0 ? description.utf8() + " (" + code + ")"
                                    : std::string("error ") + code;
}

std::string StorageName(const HostOptions& o) {
    const HandoffOptions& h = o.handoff;
    std::string handoff;
    if (!h.execArgv.empty()) handoff = "exec " + h.execArgv.front();
    if (!h.forwardUrl.empty())
        handoff = "forward " + h.forwardUrl + (h.forwardTls ? " (STARTTLS)" : "");
    if (!h.webhookUrl.empty()) handoff = "webhook " + h.webhookUrl;
    if (!handoff.empty() && !o.storageGiven) return handoff;
    if (!handoff.empty()) handoff = ", " + handoff;
    switch (o.storage) {
        case StorageMode::Maildir:
            return "maildir " + o.storagePath + handoff;
        case StorageMode::Mbox:
            return "mbox " + o.storagePath + handoff;
        case StorageMode::Dir:
            break;
    }
    return "dir " + o.storagePath + handoff;
}

// The name the program gives itself: --hostname, else the system's.
std::string OwnName(const HostOptions& o) {
    if (!o.hostname.empty()) return o.hostname;
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

// Where messages that are only handed on are written meanwhile: a
// directory of the program's own, removed at the end.
class SpoolDirectory {
  public:
    bool Make(std::string* error) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ovt-smtpd-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            *error = "cannot make a spool directory in " + pattern.substr(0, pattern.rfind('/')) +
                     ": " + std::strerror(errno);
            return false;
        }
        path_ = pattern;
        return true;
    }
    ~SpoolDirectory() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

struct Endpoint {
    std::string address;  // IPv4, dotted, or an IPv6 literal
    int32_t port;
    // As the program prints it: ADDRESS:PORT, [IPV6]:PORT.
    std::string Name() const {
        const bool ipv6 = address.find(':') != std::string::npos;
        return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
    }
};

// The IPv4 addresses each --listen names, looked up once at the start; an
// IPv6 literal is taken as it is (the server refuses one that is not valid).
bool ResolveListens(const HostOptions& o, std::vector<Endpoint>* out, std::string* error) {
    std::vector<ListenAddress> addresses = o.listens;
    if (addresses.empty()) addresses.push_back({kDefaultListenHost, kDefaultPort});
    for (const ListenAddress& address : addresses) {
        if (address.host.find(':') != std::string::npos) {
            out->push_back({address.host, address.port});
            continue;
        }
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE;
        addrinfo* found = nullptr;
        const int rc = getaddrinfo(address.host.c_str(), nullptr, &hints, &found);
        if (rc != 0) {
            *error = "--listen: cannot look up \"" + address.host + "\": " + gai_strerror(rc);
            return false;
        }
        size_t before = out->size();
        bool sawIpv6 = false;
        for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
            if (a->ai_family == AF_INET6) sawIpv6 = true;
            if (a->ai_family != AF_INET) continue;
            char text[INET_ADDRSTRLEN] = {};
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            bool seen = false;
            for (const Endpoint& e : *out)
                seen = seen || (e.address == text && e.port == address.port);
            if (!seen) out->push_back({text, address.port});
        }
        freeaddrinfo(found);
        if (out->size() == before && sawIpv6) {
            *error = "--listen: \"" + address.host +
                     "\" has only IPv6 addresses; give one in brackets, as [ADDRESS]:PORT";
            return false;
        }
    }
    return true;
}

// The longest a loop of a thread other than the main one waits before it
// looks at the stop flag again (the main thread's loop is woken by the signal).
constexpr int32_t kStopCheckMs = 50;

// What every thread's servers use, made once by the main thread.
struct Shared {
    const HostOptions& options;
    const std::vector<Endpoint>& endpoints;
    const SinkSettings& settings;
    AuthService& auth;
    UsersStore& users;  // what AUTH checks against; SIGHUP replaces it
    const AuthPolicy& policy;
    MailStorage& storage;
    EventLog& log;
    capture::CaptureHooks* capture;  // null without the capture mode
};

using Server = ovt::ComPtr<IovtSmtpServer3>;

// SIGHUP, on the main thread: the users file and the TLS files read again.
// A file that cannot be used leaves the one in use, and the log says why.
void Reload(const Shared& shared, const std::vector<Server>& servers) {
    const HostOptions& options = shared.options;
    EventLog& log = shared.log;
    if (!options.usersFile.empty()) {
        std::string error;
        std::optional<UsersFile> users = UsersFile::Load(options.usersFile, &error);
        if (users && (shared.policy.mechanisms() & AuthCramMD5) != 0 && users->plainCount() == 0) {
            error = "CRAM-MD5 is offered, and no user in it has a {plain} secret";
            users.reset();
        }
        if (users) {
            log.Note("SIGHUP: users: " + std::to_string(users->size()) + " from " +
                     options.usersFile + ", " + std::to_string(users->plainCount()) +
                     " with a {plain} secret");
            shared.users.Replace(std::move(*users));
        } else {
            log.Note("SIGHUP: the users file read before stays in use: " + error);
        }
    }
    if (!options.tlsCertificateFile.empty()) {
        for (const Server& server : servers) {
            if (const HRESULT hr = server->ReloadTls(); FAILED(hr)) {
                log.Note("SIGHUP: the TLS certificate and key in use stay: " + StartFailure(hr));
                return;
            }
        }
        ++Requests().tlsGeneration;  // the other threads follow
        log.Note("SIGHUP: TLS certificate " + options.tlsCertificateFile + " and key " +
                 options.tlsKeyFile + " read again");
    }
    if (options.usersFile.empty() && options.tlsCertificateFile.empty()) {
        log.Note("SIGHUP: nothing to read again (no --users, no --tls-cert)");
    }
}

// A pool whose threads never take a signal: they start with every signal
// blocked, so that the program's go to its loops.
std::unique_ptr<JobPool> PoolWithoutSignals(int threads) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    auto pool = std::make_unique<JobPool>(threads);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return pool;
}

struct ThreadResult {
    std::string error;  // why its servers could not start
    uint64_t accepted = 0;
};

// The program's loop: the component's notifications, then the program's
// timers and what the round's events left to finish; between rounds, what
// the signals asked for. Returns at a stop, or once a drain is over.
void RunLoop(const Shared& shared, const std::vector<Server>& servers, LoopTimers& timers,
             HostSink& sink, bool mainThread) {
    using Clock = std::chrono::steady_clock;
    ServiceRequests& requests = Requests();
    bool draining = false;
    Clock::time_point drainEnd;
    uint64_t tlsSeen = requests.tlsGeneration;
    while (!requests.stopNow) {
        if (mainThread && requests.reload.exchange(false)) Reload(shared, servers);
        if (!mainThread && requests.tlsGeneration != tlsSeen) {
            tlsSeen = requests.tlsGeneration;
            for (const Server& server : servers) server->ReloadTls();
        }
        if (requests.drain && !draining) {
            draining = true;
            for (const Server& server : servers) server->StopAccepting();
            drainEnd = Clock::now() + std::chrono::seconds(shared.options.drainTimeoutSeconds);
            if (mainThread) {
                shared.log.Note("draining: no new clients; transactions in progress have " +
                                std::to_string(shared.options.drainTimeoutSeconds) +
                                " s to finish, the other sessions are told 421");
            }
            sink.BeginDrain();
        }
        if (draining) {
            if (sink.sessionCount() == 0) return;
            if (Clock::now() >= drainEnd) {
                const size_t cut = sink.EndDrain();
                shared.log.Note("drain time-out: " + std::to_string(cut) +
                                (cut == 1 ? " session" : " sessions") + " told 421");
                drainEnd = Clock::time_point::max();
                continue;
            }
        }
        int32_t wait = timers.NextTimeoutMs();
        if ((!mainThread || draining) && (wait < 0 || wait > kStopCheckMs)) wait = kStopCheckMs;
        PumpMessages(wait);  // -1: a signal woke the loop
        timers.RunDue();
        sink.AfterDispatch();
    }
}

Server MakeServer(const Shared& shared, const Endpoint& endpoint, std::string* error) {
    const HostOptions& options = shared.options;
    Server server;
    const HRESULT hr = CoCreateInstance(CLSID_ovtSmtpServer, nullptr, CLSCTX_INPROC_SERVER,
                                        IID_IovtSmtpServer3, server.put_void());
    if (FAILED(hr) || !server) {
        *error = "cannot create the server: " + ErrorDescription(hr);
        return {};
    }
    server->put_BindIP(ovt::Bstr::FromUtf8(endpoint.address).get());
    server->put_Port(endpoint.port);
    // The greeting and the goodbye start with the server's name, as RFC 5321
    // has them: "220 NAME ESMTP ready." and "221 NAME closing connection"
    // (the component adds " ready." and " closing connection").
    std::string hostname = options.hostname;
    if (hostname.empty()) {
        ovt::Bstr systemName;
        server->get_MyHostname(systemName.put());
        hostname = systemName.utf8();
    }
    if (hostname.empty()) hostname = "localhost";
    server->put_MyHostname(ovt::Bstr::FromUtf8(hostname).get());
    server->put_GreetingMessage(
        ovt::Bstr::FromUtf8(options.hasGreeting ? options.greeting
                                                : hostname + (options.lmtp ? " LMTP" : " ESMTP"))
            .get());
    server->put_GoodbyeMessage(
        ovt::Bstr::FromUtf8(options.hasGoodbye ? options.goodbye : hostname).get());
    if (options.timeoutSeconds > 0) server->put_Timeout(options.timeoutSeconds);
    server->put_AddFromLine(shared.storage.AddFromLine() ? VARIANT_TRUE : VARIANT_FALSE);
    // --dir and --maildir files hold the message's bytes and nothing after
    // them; a mailbox keeps the empty line that ends each message.
    if (ovt::ComPtr<IovtSmtpServer3> server3; SUCCEEDED(server.As(&server3))) {
        const auto flag = [](bool on) { return on ? VARIANT_TRUE : VARIANT_FALSE; };
        server3->put_ExactMessageBytes(flag(!shared.storage.AddFromLine()));
        server3->put_EnhancedStatusCodes(flag(options.enhancedStatusCodes));
        server3->put_Chunking(flag(options.chunking));
        server3->put_BinaryMime(flag(options.chunking));
        server3->put_Dsn(flag(options.dsn));
        server3->put_Lmtp(flag(options.lmtp));
        server3->put_StrictParameters(flag(options.strictParameters));
    }
    server->put_Authentication(shared.policy.ServerValue());
    server->put_AuthOptional(shared.policy.Optional() ? VARIANT_TRUE : VARIANT_FALSE);
    // The component's limits. The count of all connections is the program's
    // own when several servers share it (threads, listeners).
    if (options.threads <= 1 && shared.endpoints.size() == 1) {
        server->put_MaxConnections(options.maxConnections);
    }
    // Per address the same; the program counts across the threads of a listener.
    if (options.threads <= 1) server->put_MaxConnectionsPerAddress(options.maxPerAddress);
    server->put_MaxMessageSize(options.maxMessageSize);
    server->put_MaxRecipients(options.maxRecipients);
    server->put_MaxAuthFailures(options.maxAuthFailures);
    server->put_AuthFailureDelay(options.authFailureDelayMs);
    server->put_MaxErrors(options.maxErrors);
    server->put_SmtpUtf8(options.smtpUtf8 ? VARIANT_TRUE : VARIANT_FALSE);
    // A deferred verdict (a password check, a locked mailbox) is given well
    // within the component's wait: never after the client was told 451.
    // A hand-off's own time-outs end its wait first too.
    server->put_PendingTimeout(std::max({30000, options.mailboxWaitMs + 10000,
                                         (options.handoff.longestWaitSeconds() + 10) * 1000}));
    // Servers of several threads share each listener's port.
    server->put_ReusePort(options.threads > 1 ? VARIANT_TRUE : VARIANT_FALSE);
    if (!options.tlsCertificateFile.empty()) {
        server->put_TlsMode(options.tlsImplicit ? TlsImplicit : TlsStartTls);
        server->put_TlsCertificateFile(ovt::Bstr::FromUtf8(options.tlsCertificateFile).get());
        server->put_TlsKeyFile(ovt::Bstr::FromUtf8(options.tlsKeyFile).get());
        server->put_TlsRequired(options.requireTls ? VARIANT_TRUE : VARIANT_FALSE);
        server->put_AllowInsecureAuth(options.allowInsecureAuth ? VARIANT_TRUE : VARIANT_FALSE);
        ovt::ComPtr<IovtSmtpServer3> server3;
        if (server.As(&server3) == S_OK) {
            server3->put_TlsGroups(ovt::Bstr::FromUtf8(options.tlsGroups).get());
            server3->put_TlsCiphers(ovt::Bstr::FromUtf8(options.tlsCiphers).get());
            server3->put_TlsCipherSuites(ovt::Bstr::FromUtf8(options.tlsCipherSuites).get());
            server3->put_TlsMinVersion(ovt::Bstr::FromUtf8(options.tlsMinVersion).get());
        }
    }
    if (options.proxyProtocol) {
        server->put_ProxyProtocol(1);
        server->put_ProxyTrustedNetworks(ovt::Bstr::FromUtf8(options.proxyTrusted).get());
    }
    return server;
}

// One thread's servers, one on each listener, with their own sink, timers and
// message loop; returns once a stop is requested. Every thread counts
// `started` down before it serves, and serves only when all have started.
void RunServerSet(const Shared& shared, bool mainThread, ThreadResult& result,
                  std::latch& started) {
    std::vector<Server> servers;
    for (const Endpoint& endpoint : shared.endpoints) {
        servers.push_back(MakeServer(shared, endpoint, &result.error));
        if (!servers.back()) break;
    }
    LoopTimers timers;
    HostSink host(shared.settings, shared.auth, shared.storage, shared.log, timers);
    host.SetCaptureHooks(shared.capture);
    std::vector<std::unique_ptr<ServerSink>> sinks;
    for (size_t i = 0; result.error.empty() && i < servers.size(); ++i) {
        sinks.push_back(std::make_unique<ServerSink>(servers[i].get(), i, host));
        if (const HRESULT hr = sinks.back()->Attach(servers[i].get()); FAILED(hr)) {
            result.error = "cannot attach to the server's events: " + ErrorDescription(hr);
        }
    }
    for (size_t i = 0; result.error.empty() && i < servers.size(); ++i) {
        const Endpoint& endpoint = shared.endpoints[i];
        if (const HRESULT hr = servers[i]->Start(); FAILED(hr)) {
            result.error = "cannot listen on " + endpoint.Name() + ": " + StartFailure(hr);
        }
    }
    if (!result.error.empty()) Requests().stopNow = true;
    started.arrive_and_wait();
    if (mainThread && !Requests().stopNow) {
        std::string where;
        for (const Endpoint& e : shared.endpoints) {
            where += (where.empty() ? "" : " ") + e.Name();
        }
        const HostOptions& options = shared.options;
        std::string tls;
        if (!options.tlsCertificateFile.empty()) {
            tls = options.tlsImplicit ? ", implicit TLS" : ", STARTTLS";
            if (options.requireTls) tls += " required";
        }
        const int32_t threads = options.threads;
        shared.log.Note("listening on " + where + ", " + StorageName(options) + tls +
                        (threads > 1 ? ", " + std::to_string(threads) + " threads" : ""));
    }

    if (!Requests().stopNow) RunLoop(shared, servers, timers, host, mainThread);

    for (const auto& server : servers) {
        if (server) server->Stop();
    }
    host.WaitForChecks();
    host.DiscardPending();
    for (const auto& sink : sinks) sink->Detach();
    servers.clear();
    result.accepted = host.acceptedCount();
}

int Run(HostOptions options) {
    EventLog log(stdout, options.quiet, options.jsonLog ? LogFormat::Json : LogFormat::Text);

    std::optional<UsersFile> users;
    if (!options.usersFile.empty()) {
        std::string error;
        users = UsersFile::Load(options.usersFile, &error);
        if (!users) {
            std::fprintf(stderr, "ovt-smtpd: %s\n", error.c_str());
            return 2;
        }
    }
    // --auth-accept-any can take every mechanism, as a users file with a {plain} secret can.
    const bool acceptAny = options.capture.authAcceptAny;
    const AuthPolicy policy(options.mechanisms, options.requireAuth, users.has_value() || acceptAny,
                            acceptAny ? 1
                            : users   ? users->plainCount()
                                      : 0);
    if (const std::string problem = policy.Problem(); !problem.empty()) {
        std::fprintf(stderr, "ovt-smtpd: %s\n", problem.c_str());
        return 2;
    }
    std::vector<Endpoint> endpoints;
    if (std::string error; !ResolveListens(options, &endpoints, &error)) {
        std::fprintf(stderr, "ovt-smtpd: %s\n", error.c_str());
        return 2;
    }
    if (users) {
        log.Note("users: " + std::to_string(users->size()) + " from " + options.usersFile + ", " +
                 std::to_string(users->plainCount()) + " with a {plain} secret; AUTH " +
                 MechanismNames(policy.mechanisms()) +
                 (options.requireAuth ? ", required" : ", optional"));
    }

    std::string error;
    HandoffTargets handoff;
    if (!HandoffTargets::Make(options.handoff, OwnName(options), &handoff, &error)) {
        std::fprintf(stderr, "ovt-smtpd: %s\n", error.c_str());
        return 2;
    }
    // A message only handed on is written where no reader looks, unflushed.
    SpoolDirectory spool;
    const bool spoolOnly = handoff.any() && !options.storageGiven;
    if (spoolOnly && !spool.Make(&error)) {
        std::fprintf(stderr, "ovt-smtpd: %s\n", error.c_str());
        return 1;
    }
    StorageSettings storageSettings =
        spoolOnly ? StorageSettings{StorageMode::Dir, spool.path(), false}
                  : StorageSettings{options.storage, options.storagePath, options.fsync};
    std::unique_ptr<MailStorage> storage = MakeStorage(storageSettings);
    const bool prepared = storage->Prepare(&error);
    for (const std::string& note : storage->TakeNotes()) log.Note(note);
    if (!prepared) {
        std::fprintf(stderr, "ovt-smtpd: %s\n", error.c_str());
        return 1;
    }
    std::unique_ptr<capture::CaptureService> capture;
    if (capture::CaptureService::Wanted(options)) {
        capture = capture::CaptureService::Start(options, log, &error);
        if (!capture) {
            std::fprintf(stderr, "ovt-smtpd: %s\n", error.c_str());
            return 1;
        }
    }
    if (acceptAny) log.Note("AUTH: every user name and password accepted (--auth-accept-any)");

    SinkSettings settings;
    settings.acceptDomains = options.acceptDomains;
    settings.maxConnections = options.maxConnections;
    if (options.threads > 1) settings.maxPerAddress = options.maxPerAddress;
    settings.proxyProtocol = options.proxyProtocol;
    settings.vrfy = options.vrfy;
    settings.envelopeLines = options.envelopeLines;
    settings.received = options.received;
    settings.enhancedStatusCodes = options.enhancedStatusCodes;
    settings.dsn = options.dsn;
    settings.mailboxWaitMs = options.mailboxWaitMs;
    if (handoff.any()) settings.handoff = &handoff;
    settings.keepCopy = !spoolOnly;
    if (options.vrfy) {
        if (users) {
            for (const std::string& name : users->names()) settings.knownNames.insert(name);
        }
        settings.knownNames.insert(options.vrfyUsers.begin(), options.vrfyUsers.end());
    }
    AddressFailures addressFailures(options.maxAuthFailuresPerAddress,
                                    std::chrono::seconds(options.authFailureWindowSeconds));
    UsersStore usersInUse(std::move(users));
    const std::unique_ptr<JobPool> authPool = PoolWithoutSignals(options.authThreads);
    AuthService auth(Authenticator(&usersInUse, policy, acceptAny), addressFailures, log,
                     authPool.get());
    const Shared shared{options, endpoints, settings, auth,         usersInUse,
                        policy,  *storage,  log,      capture.get()};

    // The signals go to the main thread only: it runs the first set of
    // servers, and the others see the flags its handlers set.
    InstallServiceSignals();
    BlockServiceSignals(true);

    const int count = options.threads;
    std::vector<ThreadResult> results(static_cast<size_t>(count));
    std::latch started(count);
    std::vector<std::thread> others;
    for (int t = 1; t < count; ++t) {
        others.emplace_back(
            [&, t] { RunServerSet(shared, false, results[static_cast<size_t>(t)], started); });
    }
    BlockServiceSignals(false);
    RunServerSet(shared, true, results[0], started);
    // The other threads finish their own drain (a second signal still cuts it short).
    if (!Requests().drain) Requests().stopNow = true;
    for (std::thread& t : others) t.join();
    handoff.WaitForForwards();

    uint64_t accepted = 0;
    for (const ThreadResult& r : results) {
        if (!r.error.empty()) {
            std::fprintf(stderr, "ovt-smtpd: %s\n", r.error.c_str());
            return 1;
        }
        accepted += r.accepted;
    }
    log.Note("stopped: " + std::to_string(accepted) + (accepted == 1 ? " message" : " messages") +
             " accepted");
    return 0;
}

std::string VersionText() {
    const ovt::VersionInfo& component = ovt::GetComponentVersionInfo();
    std::string text = "ovt-smtpd " OVT_HOST_VERSION "\ncomponent ovtSmtpSrv ";
    for (int i = 0; i < 4; ++i) {
        text += (i > 0 ? "." : "") + std::to_string(component.fileVersion[i]);
    }
    return text + "\n";
}

}  // namespace

int main(int argc, char** argv) {
    const ParseResult parsed = ParseOptions(argc - 1, argv + 1);
    switch (parsed.outcome) {
        case ParseOutcome::Help:
            std::fputs(HelpText("ovt-smtpd").c_str(), stdout);
            return 0;
        case ParseOutcome::Version:
            std::fputs(VersionText().c_str(), stdout);
            return 0;
        case ParseOutcome::Error:
            std::fprintf(stderr, "ovt-smtpd: %s (see --help)\n", parsed.error.c_str());
            return 2;
        case ParseOutcome::Run:
            break;
    }
    return Run(parsed.options);
}
