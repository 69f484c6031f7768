// ovt-smtpd: receives mail with the SMTP server component and stores it.
//
// Exit status: 0 after a clean stop (SIGINT, SIGTERM) or --help; 1 when the
// server or its storage cannot start; 2 for bad arguments or a users file it
// refuses.
#include <signal.h>

#include <cstdio>
#include <optional>
#include <string>

#include "auth_policy.h"
#include "authenticator.h"
#include "event_log.h"
#include "host_options.h"
#include "host_sink.h"
#include "mail_storage.h"
#include "ovtSmtpSrv.h"
#include "users_file.h"

namespace {

using namespace ovt::host;

// The loop runs on the main thread, where the signals are delivered.
void RequestStop(int) {
    PostQuitMessage(0);
}

void InstallStopHandlers() {
    struct sigaction stop {};
    stop.sa_handler = RequestStop;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    // A client that goes away must not end the program.
    signal(SIGPIPE, SIG_IGN);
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

int Run(const HostOptions& options) {
    EventLog log(stdout, options.quiet);

    std::optional<UsersFile> users;
    if (!options.usersFile.empty()) {
        std::string error;
        users = UsersFile::Load(options.usersFile, &error);
        if (!users) {
            std::fprintf(stderr, "ovt-smtpd: %s\n", error.c_str());
            return 2;
        }
        log.Note("users: " + std::to_string(users->size()) + " from " + options.usersFile + ", " +
                 std::to_string(users->plainCount()) + " with a {plain} secret");
    }

    std::unique_ptr<MailStorage> storage = MakeStorage(options.storage, options.storagePath);
    if (std::string error; !storage->Prepare(&error)) {
        std::fprintf(stderr, "ovt-smtpd: %s\n", error.c_str());
        return 1;
    }

    ovt::ComPtr<IovtSmtpServer> server;
    HRESULT hr = CoCreateInstance(CLSID_ovtSmtpServer, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IovtSmtpServer, server.put_void());
    if (FAILED(hr) || !server) {
        std::fprintf(stderr, "ovt-smtpd: cannot create the server: %s\n",
                     ErrorDescription(hr).c_str());
        return 1;
    }
    const AuthPolicy policy(options.mechanisms, options.requireAuth);
    server->put_BindIP(ovt::Bstr::FromUtf8(options.bindAddress).get());
    server->put_Port(options.port);
    if (options.hasGreeting)
        server->put_GreetingMessage(ovt::Bstr::FromUtf8(options.greeting).get());
    if (options.timeoutSeconds > 0) server->put_Timeout(options.timeoutSeconds);
    server->put_AddFromLine(storage->AddFromLine() ? VARIANT_TRUE : VARIANT_FALSE);
    server->put_Authentication(policy.ServerValue());

    SinkSettings settings;
    settings.acceptDomains = options.acceptDomains;
    settings.maxConnections = options.maxConnections;
    settings.vrfy = options.vrfy;
    if (options.vrfy) {
        if (users) {
            for (const std::string& name : users->names()) settings.knownNames.insert(name);
        }
        settings.knownNames.insert(options.vrfyUsers.begin(), options.vrfyUsers.end());
    }
    HostSink sink(server.get(), std::move(settings),
                  Authenticator(users ? &*users : nullptr, policy), *storage, log);
    if (FAILED(hr = sink.Attach(server.get()))) {
        std::fprintf(stderr, "ovt-smtpd: cannot attach to the server's events: %s\n",
                     ErrorDescription(hr).c_str());
        return 1;
    }

    InstallStopHandlers();
    if (FAILED(hr = server->Start())) {
        std::fprintf(stderr, "ovt-smtpd: cannot listen on %s:%d: %s\n", options.bindAddress.c_str(),
                     options.port, ErrorDescription(hr).c_str());
        return 1;
    }
    log.Note("listening on " + options.bindAddress + ":" + std::to_string(options.port) + ", " +
             StorageName(options));

    RunMessageLoop();

    server->Stop();
    sink.DiscardPending();
    sink.Detach();
    server.Reset();
    const uint64_t accepted = sink.acceptedCount();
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
