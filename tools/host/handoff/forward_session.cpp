#include "handoff/forward_session.h"

#include <algorithm>

namespace ovt::host {
namespace {

std::string Unavailable(const DownstreamReply& reply) {
    return "451 4.4.1 the next server is not available (" +
           WithoutControls(reply.failure.empty() ? reply.last() : reply.failure, 160) +
           "), try again later";
}

// A downstream reply as our reply: its last line, or a 451 when it gave none.
HandoffVerdict Passed(const DownstreamReply& reply) {
    if (reply.code == 0) return {Unavailable(reply), {}};
    return {WithoutControls(reply.last(), 510), {}};
}

}  // namespace

struct ForwardSession::Shared {
    Shared(const ForwardSettings& s, std::shared_ptr<ForwardThreads> t)
        : settings(s), client(settings.downstream), threads(std::move(t)) {}

    ForwardSettings settings;
    DownstreamClient client;
    std::shared_ptr<ForwardThreads> threads;
    bool inTransaction = false;
    bool transactionFailed = false;  // MAIL was refused: RCPTs are answered without asking
    size_t accepted = 0;             // recipients the downstream took in this transaction

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void(Shared&)>> steps;
    bool ending = false;

    void Run() {
        while (true) {
            std::function<void(Shared&)> step;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return ending || !steps.empty(); });
                if (steps.empty()) break;
                step = std::move(steps.front());
                steps.pop_front();
            }
            step(*this);
        }
        client.Close();
    }
};

void ForwardThreads::Started() {
    std::lock_guard lock(mutex_);
    ++running_;
}

void ForwardThreads::Ended() {
    std::lock_guard lock(mutex_);
    --running_;
    idle_.notify_all();
}

void ForwardThreads::WaitAll() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
}

ForwardSession::ForwardSession(const ForwardSettings& settings,
                               const std::shared_ptr<ForwardThreads>& threads)
    : shared_(std::make_shared<Shared>(settings, threads)) {
    // The thread owns a share: the downstream's QUIT may outlive this
    // object; the program waits for every such thread before it ends.
    threads->Started();
    std::thread([shared = shared_]() mutable {
        const std::shared_ptr<ForwardThreads> counter = shared->threads;
        shared->Run();
        shared.reset();
        counter->Ended();
    }).detach();
}

ForwardSession::~ForwardSession() {
    std::lock_guard lock(shared_->mutex);
    shared_->ending = true;
    shared_->wake.notify_one();
}

void ForwardSession::Post(std::function<void(Shared&)> step) {
    std::lock_guard lock(shared_->mutex);
    shared_->steps.push_back(std::move(step));
    shared_->wake.notify_one();
}

void ForwardSession::Mail(std::string sender, HandoffDone done) {
    Post([sender = std::move(sender), done = std::move(done)](Shared& s) {
        if (s.inTransaction && s.client.open()) s.client.Command("RSET");
        s.inTransaction = false;
        s.accepted = 0;
        s.transactionFailed = true;
        if (!s.client.open()) {
            const DownstreamReply opened = s.client.Open();
            if (!opened.positive()) {
                s.client.Close();
                done({Unavailable(opened), {}});
                return;
            }
        }
        const DownstreamReply reply = s.client.Command("MAIL FROM:<" + sender + ">");
        s.inTransaction = reply.code != 0;
        s.transactionFailed = !reply.positive();
        done(Passed(reply));
    });
}

void ForwardSession::Rcpt(std::string recipient, HandoffDone done) {
    Post([recipient = std::move(recipient), done = std::move(done)](Shared& s) {
        if (!s.inTransaction || s.transactionFailed || !s.client.open()) {
            done({"451 4.4.1 the next server did not take the sender, try again later", {}});
            return;
        }
        const bool oneOnly = !s.settings.frontLmtp &&
                             s.settings.downstream.address.protocol == DownstreamProtocol::Lmtp;
        if (oneOnly && s.accepted >= 1) {
            done({"452 4.5.3 one recipient per message here: send the others in the next one", {}});
            return;
        }
        const DownstreamReply reply = s.client.Command("RCPT TO:<" + recipient + ">");
        if (reply.positive()) ++s.accepted;
        done(Passed(reply));
    });
}

HandoffVerdict ForwardDataVerdict(const std::vector<DownstreamReply>& replies, size_t expected,
                                  bool frontLmtp, bool backLmtp) {
    if (replies.empty()) return {"451 4.4.2 the next server did not answer, try again later", {}};
    if (!backLmtp || replies.size() == 1) {
        // One answer stands for every recipient.
        const DownstreamReply& only = replies.front();
        if (only.code == 0) {
            return {"451 4.4.2 the next server did not confirm the message (" +
                        WithoutControls(only.failure, 160) + "), try again later",
                    {}};
        }
        return {WithoutControls(only.last(), 510), {}};
    }
    HandoffVerdict verdict;
    for (size_t i = 0; i < std::max(expected, replies.size()); ++i) {
        // A recipient whose reply never came is not confirmed.
        const bool answered = i < replies.size() && replies[i].code != 0;
        verdict.perRecipient.push_back(
            answered ? WithoutControls(replies[i].last(), 510)
                     : "451 4.4.2 the next server did not confirm the message, try again later");
    }
    // The reply that stands for all when the front cannot give one per
    // recipient: never positive unless every recipient's is.
    verdict.reply = verdict.perRecipient.front();
    for (const std::string& r : verdict.perRecipient) {
        if (r.empty() || r[0] != '2') {
            verdict.reply = r;
            break;
        }
    }
    if (!frontLmtp) verdict.perRecipient.clear();
    return verdict;
}

void ForwardSession::Data(HandoffMessage message, HandoffDone done) {
    Post([message = std::move(message), done = std::move(done)](Shared& s) {
        if (!s.inTransaction || s.accepted == 0 || !s.client.open()) {
            done({"451 4.4.1 the next server took no recipient, try again later", {}});
            return;
        }
        const size_t expected = s.accepted;
        const std::vector<DownstreamReply> replies =
            s.client.SendData(message.OpenFile(), message.offset, expected);
        s.inTransaction = false;
        s.accepted = 0;
        if (!replies.empty() && replies.back().code == 0) s.client.Close();
        done(
            ForwardDataVerdict(replies, expected, s.settings.frontLmtp,
                               s.settings.downstream.address.protocol == DownstreamProtocol::Lmtp));
    });
}

void ForwardSession::Reset() {
    Post([](Shared& s) {
        if (s.inTransaction && s.client.open()) s.client.Command("RSET");
        s.inTransaction = false;
        s.accepted = 0;
    });
}

}  // namespace ovt::host
