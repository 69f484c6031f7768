// The handlers of the service's signals: only atomics and PostQuitMessage,
// which are safe in a handler. The wake of PostQuitMessage makes the main
// thread's PumpMessages return, and its loop looks at the flags.
#include "service_signals.h"

#include <pthread.h>
#include <signal.h>

#include "ovtSmtpSrv.h"

namespace ovt::host {
namespace {

void OnStopSignal(int) {
    ServiceRequests& r = Requests();
    if (r.drain.exchange(true)) r.stopNow = true;  // the second asks for at once
    PostQuitMessage(0);
}

void OnReloadSignal(int) {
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
