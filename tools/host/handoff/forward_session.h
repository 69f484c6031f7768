// --forward: a proxy in step with one downstream server. Each client
// session gets a downstream session of its own, served by a thread of its
// own: the downstream transaction opens at MAIL, each RCPT gets the
// downstream's verdict, the message goes on at the end of the data and the
// client gets the downstream's final reply. Nothing is acknowledged that the
// downstream did not take.
//
// An SMTP client in front of an LMTP server would need one answer for
// recipients the server may answer differently after the data; so that
// nothing is lost or delivered twice, such a transaction takes one recipient
// (a second one gets 452 4.5.3 and the client sends it in the next
// transaction, as RFC 5321 lets it).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "handoff/downstream_client.h"
#include "handoff/handoff.h"

namespace ovt::host {

struct ForwardSettings {
    DownstreamSettings downstream;
    bool frontLmtp = false;  // our listener speaks LMTP: one reply per recipient
};

// The threads of every session, so that the program can wait for the last
// downstream QUIT before it ends.
class ForwardThreads {
  public:
    void Started();
    void Ended();
    void WaitAll();

  private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
};

class ForwardSession {
  public:
    ForwardSession(const ForwardSettings& settings, const std::shared_ptr<ForwardThreads>& threads);
    // Ends the downstream session (QUIT) without waiting for it.
    ~ForwardSession();
    ForwardSession(const ForwardSession&) = delete;
    ForwardSession& operator=(const ForwardSession&) = delete;

    void Mail(std::string sender, HandoffDone done);
    void Rcpt(std::string recipient, HandoffDone done);
    void Data(HandoffMessage message, HandoffDone done);
    // The client's RSET, or a transaction it ended otherwise.
    void Reset();

  private:
    struct Shared;
    void Post(std::function<void(Shared&)> step);

    std::shared_ptr<Shared> shared_;
};

// The client's answer after the data from the downstream's replies (one, or
// one per recipient from an LMTP server; `expected` of them): for an LMTP
// client one per recipient, else one that is positive only when every
// recipient's is.
HandoffVerdict ForwardDataVerdict(const std::vector<DownstreamReply>& replies, size_t expected,
                                  bool frontLmtp, bool backLmtp);

}  // namespace ovt::host
