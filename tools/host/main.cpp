// ovt-smtpd: receives mail with the SMTP server component and stores it.
//
// Exit status: 0 after a clean stop (SIGINT, SIGTERM) or --help; 1 when a
// server or the storage cannot start; 2 for bad arguments, options that
// contradict each other, or a users file it refuses.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth_policy.h"
#include "authenticator.h"
#include "event_log.h"
#include "host_options.h"
#include "host_sink.h"
#include "loop_timers.h"
#include "mail_storage.h"
#include "ovtSmtpSrv.h"
#include "users_file.h"

namespace {

using namespace ovt::host;

// The loop runs on the main thread, where the signals are delivered.
void RequestStop(int) {
    PostQuitMessage(0);
}

void InstallSignalHandlers() {
    struct sigaction stop {};
    stop.sa_handler = RequestStop;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    // A client that goes away must not end the program.
    signal(SIGPIPE, SIG_IGN);
    // A message larger than the file size limit fails its write (and gets
    // 451) instead of ending the program with every session in it.
    signal(SIGXFSZ, SIG_IGN);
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
    switch (o.storage) {
        case StorageMode::Maildir:
            return "maildir " + o.storagePath;
        case StorageMode::Mbox:
            return "mbox " + o.storagePath;
        case StorageMode::Dir:
            break;
    }
    return "dir " + o.storagePath;
}

struct Endpoint {
    std::string address;  // IPv4, dotted
    int32_t port;
};

// The IPv4 addresses each --listen names, looked up once at the start.
bool ResolveListens(const HostOptions& o, std::vector<Endpoint>* out, std::string* error) {
    std::vector<ListenSpec> specs = o.listens;
    if (specs.empty()) specs.push_back({kDefaultListenHost, kDefaultPort});
    for (const ListenSpec& spec : specs) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE;
        addrinfo* found = nullptr;
        const int rc = getaddrinfo(spec.host.c_str(), nullptr, &hints, &found);
        if (rc != 0) {
            *error = "--listen: cannot look up \"" + spec.host + "\": " + gai_strerror(rc);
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
                seen = seen || (e.address == text && e.port == spec.port);
            if (!seen) out->push_back({text, spec.port});
        }
        freeaddrinfo(found);
        if (out->size() == before && sawIpv6) {
            *error = "--listen: \"" + spec.host +
                     "\" has only IPv6 addresses; this build listens on IPv4 only";
            return false;
        }
    }
    return true;
}

// The program's loop: the component's notifications, then the program's
// timers and what the round's events left to finish.
void RunLoop(LoopTimers& timers, HostSink& sink) {
    while (true) {
        if (PumpMessages(timers.NextTimeoutMs()) < 0) return;
        timers.RunDue();
        sink.AfterDispatch();
    }
}

int Run(const HostOptions& options) {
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
    const AuthPolicy policy(options.mechanisms, options.requireAuth, users.has_value(),
                            users ? users->plainCount() : 0);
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

    StorageSettings storageSettings{options.storage, options.storagePath, options.fsync};
    std::unique_ptr<MailStorage> storage = MakeStorage(storageSettings);
    if (std::string error; !storage->Prepare(&error)) {
        std::fprintf(stderr, "ovt-smtpd: %s\n", error.c_str());
        return 1;
    }

    std::vector<ovt::ComPtr<IovtSmtpServer>> servers;
    for (const Endpoint& endpoint : endpoints) {
        ovt::ComPtr<IovtSmtpServer> server;
        const HRESULT hr = CoCreateInstance(CLSID_ovtSmtpServer, nullptr, CLSCTX_INPROC_SERVER,
                                            IID_IovtSmtpServer, server.put_void());
        if (FAILED(hr) || !server) {
            std::fprintf(stderr, "ovt-smtpd: cannot create the server: %s\n",
                         ErrorDescription(hr).c_str());
            return 1;
        }
        server->put_BindIP(ovt::Bstr::FromUtf8(endpoint.address).get());
        server->put_Port(endpoint.port);
        if (!options.hostname.empty())
            server->put_MyHostname(ovt::Bstr::FromUtf8(options.hostname).get());
        if (options.hasGreeting)
            server->put_GreetingMessage(ovt::Bstr::FromUtf8(options.greeting).get());
        if (options.hasGoodbye)
            server->put_GoodbyeMessage(ovt::Bstr::FromUtf8(options.goodbye).get());
        if (options.timeoutSeconds > 0) server->put_Timeout(options.timeoutSeconds);
        server->put_AddFromLine(storage->AddFromLine() ? VARIANT_TRUE : VARIANT_FALSE);
        server->put_Authentication(policy.ServerValue());
        if (!options.tlsCertificateFile.empty()) {
            ovt::ComPtr<IovtSmtpServer2> server2;
            server->QueryInterface(IID_IovtSmtpServer2, server2.put_void());
            if (!server2) {
                std::fprintf(stderr, "ovt-smtpd: this component has no TLS settings\n");
                return 1;
            }
            server2->put_TlsMode(options.tlsImplicit ? TlsImplicit : TlsStartTls);
            server2->put_TlsCertificateFile(ovt::Bstr::FromUtf8(options.tlsCertificateFile).get());
            server2->put_TlsKeyFile(ovt::Bstr::FromUtf8(options.tlsKeyFile).get());
            server2->put_TlsRequired(options.requireTls ? VARIANT_TRUE : VARIANT_FALSE);
            server2->put_AllowInsecureAuth(options.allowInsecureAuth ? VARIANT_TRUE
                                                                     : VARIANT_FALSE);
        }
        servers.push_back(std::move(server));
    }

    SinkSettings settings;
    settings.acceptDomains = options.acceptDomains;
    settings.maxConnections = options.maxConnections;
    settings.vrfy = options.vrfy;
    settings.envelopeLines = options.envelopeLines;
    settings.maxAuthFailures = options.maxAuthFailures;
    settings.mailboxWaitMs = options.mailboxWaitMs;
    if (options.vrfy) {
        if (users) {
            for (const std::string& name : users->names()) settings.knownNames.insert(name);
        }
        settings.knownNames.insert(options.vrfyUsers.begin(), options.vrfyUsers.end());
    }
    std::vector<IovtSmtpServer*> plainServers;
    for (const auto& server : servers) plainServers.push_back(server.get());
    LoopTimers timers;
    HostSink host(plainServers, std::move(settings),
                  Authenticator(users ? &*users : nullptr, policy), *storage, log, timers);
    std::vector<std::unique_ptr<ServerSink>> sinks;
    for (const auto& server : servers) {
        sinks.push_back(std::make_unique<ServerSink>(server.get(), host));
        if (const HRESULT hr = sinks.back()->Attach(server.get()); FAILED(hr)) {
            std::fprintf(stderr, "ovt-smtpd: cannot attach to the server's events: %s\n",
                         ErrorDescription(hr).c_str());
            return 1;
        }
    }

    InstallSignalHandlers();
    std::string where;
    for (size_t i = 0; i < servers.size(); ++i) {
        const Endpoint& endpoint = endpoints[i];
        const std::string name = endpoint.address + ":" + std::to_string(endpoint.port);
        if (const HRESULT hr = servers[i]->Start(); FAILED(hr)) {
            std::fprintf(stderr, "ovt-smtpd: cannot listen on %s: %s\n", name.c_str(),
                         ErrorDescription(hr).c_str());
            for (size_t j = 0; j < i; ++j) servers[j]->Stop();
            return 1;
        }
        where += (where.empty() ? "" : " ") + name;
    }
    std::string tls;
    if (!options.tlsCertificateFile.empty()) {
        tls = options.tlsImplicit ? ", implicit TLS" : ", STARTTLS";
        if (options.requireTls) tls += " required";
    }
    log.Note("listening on " + where + ", " + StorageName(options) + tls);

    RunLoop(timers, host);

    for (const auto& server : servers) server->Stop();
    host.DiscardPending();
    for (const auto& sink : sinks) sink->Detach();
    servers.clear();
    const uint64_t accepted = host.acceptedCount();
    log.Note("stopped: " + std::to_string(accepted) + (accepted == 1 ? " message" : " messages") +
             " accepted");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const ParseResult parsed = ParseOptions(argc - 1, argv + 1);
    switch (parsed.outcome) {
        case ParseOutcome::Help:
            std::fputs(HelpText("ovt-smtpd").c_str(), stdout);
            return 0;
        case ParseOutcome::Error:
            std::fprintf(stderr, "ovt-smtpd: %s (see --help)\n", parsed.error.c_str());
            return 2;
        case ParseOutcome::Run:
            break;
    }
    return Run(parsed.options);
}
