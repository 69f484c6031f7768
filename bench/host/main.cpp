// ovt-bench-host: the component as the benchmark measures it. One thread, the
// component's own message loop, and a host that accepts everything and stores
// every message into a file that it deletes once the message is received.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench_options.h"
#include "ovtSmtpSrv.h"
#include "scratch_directory.h"
#include "store_and_delete_sink.h"

namespace {

using namespace ovt::bench;

void RequestStop(int) {
    PostQuitMessage(0);
}

void InstallSignalHandlers() {
    struct sigaction stop {};
    stop.sa_handler = RequestStop;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int Run(const BenchOptions& options) {
    ScratchDirectory directory(options.parent);
    if (!directory.ok()) {
        std::fprintf(stderr, "ovt-bench-host: cannot make a scratch directory\n");
        return 1;
    }
    ovt::ComPtr<IovtSmtpServer> server;
    HRESULT hr = CoCreateInstance(CLSID_ovtSmtpServer, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IovtSmtpServer, server.put_void());
    if (FAILED(hr) || !server) {
        std::fprintf(stderr, "ovt-bench-host: cannot create the server (0x%08X)\n",
                     static_cast<unsigned>(hr));
        return 1;
    }
    server->put_BindIP(ovt::Bstr::FromUtf8(options.bindAddress).get());
    server->put_Port(options.port);
    server->put_Timeout(options.timeoutSeconds);

    StoreAndDeleteSink sink(directory);
    if (FAILED(hr = sink.Attach(server.get()))) {
        std::fprintf(stderr, "ovt-bench-host: cannot attach to the events (0x%08X)\n",
                     static_cast<unsigned>(hr));
        return 1;
    }
    InstallSignalHandlers();
    if (FAILED(hr = server->Start())) {
        std::fprintf(stderr, "ovt-bench-host: cannot listen on %s:%d (0x%08X)\n",
                     options.bindAddress.c_str(), options.port, static_cast<unsigned>(hr));
        return 1;
    }
    std::printf("ready pid=%d port=%d dir=%s\n", static_cast<int>(getpid()), options.port,
                directory.path().c_str());
    std::fflush(stdout);

    RunMessageLoop();

    server->Stop();
    sink.Detach();
    server.Reset();
    std::printf("stopped received=%llu failures=%llu\n",
                static_cast<unsigned long long>(sink.received()),
                static_cast<unsigned long long>(sink.failures()));
    return sink.failures() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    BenchOptions options;
    std::string error;
    if (argc == 2 && std::string(argv[1]) == "--help") {
        std::fputs(BenchUsage(), stdout);
        return 0;
    }
    if (!ParseBenchOptions(argc - 1, argv + 1, &options, &error)) {
        std::fprintf(stderr, "ovt-bench-host: %s\n%s", error.c_str(), BenchUsage());
        return 2;
    }
    return Run(options);
}
