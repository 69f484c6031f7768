// ovt-bench-host: the component as the benchmark measures it. One server per
// thread (one thread unless --threads says more), each with the component's
// own message loop, and a host that accepts everything and stores every
// message into a file that it deletes once the message is received.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_options.h"
#include "ovtSmtpSrv.h"
#include "scratch_directory.h"
#include "server_features.h"
#include "store_and_delete_sink.h"

namespace {

using namespace ovt::bench;

// Set by the signal handler or by a thread whose server failed to start. Every Serve loop polls
// it, so one store ends all servers.
std::atomic<bool> stopRequested{false};

void RequestStop(int) {
    stopRequested.store(true);
}

void InstallSignalHandlers() {
    struct sigaction stop {};
    stop.sa_handler = RequestStop;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    // A write to a client that has gone then returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
}

// One server on the calling thread, from Start to Stop.
class ServerThread {
  public:
    // Keeps a reference, so options must outlive this object. The scratch directory is made here,
    // but a failure to make it is reported by Start.
    explicit ServerThread(const BenchOptions& options)
        : options_(options), directory_(options.parent) {}

    // Creates, configures and starts the server; on failure `error` says why.
    bool Start(std::string* error) {
        if (!directory_.ok()) {
            *error = "cannot make a scratch directory";
            return false;
        }
        HRESULT hr = CoCreateInstance(CLSID_ovtSmtpServer, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IovtSmtpServer, server_.put_void());
        if (FAILED(hr) || !server_) return Fail(error, "cannot create the server", hr);
        // The settings go in first, then the sink is attached and only then is the server started,
        // so that no client is served before the event handlers are in place.
        server_->put_BindIP(ovt::Bstr::FromUtf8(options_.bindAddress).get());
        server_->put_Port(options_.port);
        server_->put_Timeout(options_.timeoutSeconds);
        std::string why;
        if (options_.reusePort && FAILED(hr = EnableReusePort(server_.get(), &why)))
            return Fail(error, why, hr);
        if (!options_.tlsCertificate.empty() &&
            FAILED(
                hr = EnableStartTls(server_.get(), options_.tlsCertificate, options_.tlsKey, &why)))
            return Fail(error, why, hr);
        sink_ = std::make_unique<StoreAndDeleteSink>(directory_);
        if (FAILED(hr = sink_->Attach(server_.get())))
            return Fail(error, "cannot attach to the events", hr);
        if (FAILED(hr = server_->Start()))
            return Fail(
                error,
                "cannot listen on " + options_.bindAddress + ":" + std::to_string(options_.port),
                hr);
        return true;
    }

    // Dispatches until a stop is requested, then stops the server.
    void Serve() {
        while (!stopRequested.load()) PumpMessages(200);
        // The server stops before the sink lets go of its events. The sink object itself stays,
        // because Run reads its counts after the thread has ended.
        server_->Stop();
        sink_->Detach();
        server_.Reset();
    }

    // There is no sink if Start failed before making one; the counts are then 0.
    uint64_t received() const { return sink_ ? sink_->received() : 0; }
    uint64_t failures() const { return sink_ ? sink_->failures() : 0; }
    const std::string& directory() const { return directory_.path(); }

  private:
    // Returns false so that Start can return the call itself. An hr of 0x80004001 turns "cannot
    // create the server" into "cannot create the server (0x80004001)".
    static bool Fail(std::string* error, const std::string& what, HRESULT hr) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
        *error = what + " (" + code + ")";
        return false;
    }

    const BenchOptions& options_;
    // Declared before server_ and sink_ so that it is destroyed after them: the sink refers to it,
    // and detaches in its destructor while server_ still exists.
    ScratchDirectory directory_;
    ovt::ComPtr<IovtSmtpServer> server_;
    std::unique_ptr<StoreAndDeleteSink> sink_;
};

// Every server's thread starts its server and reports to the main thread,
// which prints "ready" once all listen.
int Run(const BenchOptions& options) {
    InstallSignalHandlers();
    const int count = options.threads;
    std::vector<std::unique_ptr<ServerThread>> servers;
    for (int i = 0; i < count; ++i) servers.push_back(std::make_unique<ServerThread>(options));
    // One slot for each thread, so writing needs no lock; the slots are read after the joins.
    std::vector<std::string> errors(count);
    std::atomic<int> started{0}, failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        // i is captured by value because the loop changes it. The rest is captured by reference,
        // which holds because Run joins the threads before its locals go.
        threads.emplace_back([&, i] {
            if (!servers[i]->Start(&errors[i])) {
                failed.fetch_add(1);
                // Makes the servers that did start leave Serve; otherwise the joins below would
                // wait for a signal.
                stopRequested.store(true);
                return;
            }
            started.fetch_add(1);
            servers[i]->Serve();
        });
    }
    while (started.load() + failed.load() < count) usleep(1000);
    if (failed.load() == 0) {
        // dir names the first server's directory only; with --threads 4 there are three more.
        std::printf("ready pid=%d port=%d threads=%d dir=%s\n", static_cast<int>(getpid()),
                    options.port, count, servers[0]->directory().c_str());
        // When stdout is a pipe it is fully buffered, so a reader would not see the line while the
        // servers run.
        std::fflush(stdout);
    }
    for (std::thread& t : threads) t.join();
    uint64_t received = 0, failures = 0;
    for (int i = 0; i < count; ++i) {
        if (!errors[i].empty()) std::fprintf(stderr, "ovt-bench-host: %s\n", errors[i].c_str());
        received += servers[i]->received();
        failures += servers[i]->failures();
    }
    if (failed.load() != 0) return 1;
    std::printf("stopped received=%llu failures=%llu\n", static_cast<unsigned long long>(received),
                static_cast<unsigned long long>(failures));
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    BenchOptions options;
    std::string error;
    // Help is recognised only as the sole argument. A bad command line exits with 2, which keeps
    // it apart from the 1 that Run returns.
    if (argc == 2 && std::string(argv[1]) == "--help") {
        std::fputs(BenchUsage(), stdout);
        return 0;
    }
    if (!ParseBenchOptions(argc - 1, argv + 1, &options, &error)) {
        std::fprintf(stderr, "ovt-bench-host: %s\n%s", error.c_str(), BenchUsage());
        return 2;
    }
    if (options.features) {
        std::printf("%s\n", AvailableFeatures().c_str());
        return 0;
    }
    return Run(options);
}
