// The handlers of the service's signals: only atomics, pthread_kill and
// PostQuitMessage, which are safe in a handler. The wake of PostQuitMessage
// makes the main thread's PumpMessages return, and its loop looks at the
// flags.
#include "service_signals.h"

#include <pthread.h>
#include <signal.h>

#include "ovtSmtpSrv.h"

namespace ovt::host {
namespace {

// The thread whose loop the handlers wake: the one that installed them.
pthread_t g_mainThread;

// PostQuitMessage wakes the loop of the thread it runs on, and a
// process-wide signal may land on any thread that does not block it: one a
// library started (the capture mode's HTTP workers, its indexer), or one
// started while the signals were not blocked. There the handler sends the
// signal on to the main thread and does nothing else; the main thread's
// handler then sets the flags and wakes its loop.
bool OnMainThread(int signal) {
    if (pthread_equal(pthread_self(), g_mainThread) != 0) return true;
    pthread_kill(g_mainThread, signal);
    return false;
}

void OnStopSignal(int signal) {
    if (!OnMainThread(signal)) return;
    ServiceRequests& r = Requests();
    if (r.drain.exchange(true)) r.stopNow = true;  // the second asks for at once
    PostQuitMessage(0);
}

void OnReloadSignal(int signal) {
    if (!OnMainThread(signal)) return;
    Requests().reload = true;
    PostQuitMessage(0);
}

sigset_t ServiceSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

ServiceRequests& Requests() {
    static ServiceRequests requests;
    return requests;
}

void InstallServiceSignals() {
    g_mainThread = pthread_self();
    struct sigaction stop {};
    stop.sa_handler = OnStopSignal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    struct sigaction reload {};
    reload.sa_handler = OnReloadSignal;
    sigemptyset(&reload.sa_mask);
    sigaction(SIGHUP, &reload, nullptr);
    // A client that goes away must not end the program.
    signal(SIGPIPE, SIG_IGN);
    // A message larger than the file size limit fails its write (and gets
    // 451) instead of ending the program with every session in it.
    signal(SIGXFSZ, SIG_IGN);
}

void BlockServiceSignals(bool block) {
    const sigset_t set = ServiceSignalSet();
    pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

}  // namespace ovt::host
