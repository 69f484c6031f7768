// The object a session belongs to: the user the host sees. It keeps the
// session alive across every notification of its connection (the session
// holds it for as long as it handles one), and it shows the session's
// transaction to the host.
#pragma once

namespace ovt::smtp {

class Transaction;

class SessionOwner {
  public:
    // A counted hold on the owner, and so on its session, across a
    // notification; the release may destroy both.
    virtual void HoldSession() = 0;
    virtual void ReleaseSession() = 0;
    // Whether anything besides the session's own holds keeps the owner: the
    // host or the server's users. Once nothing does, it goes when the
    // notification ends, and no further line is handled.
    virtual bool SessionWanted() const = 0;
    // `ending` is about to start over: a view of it that the host still holds
    // takes it over now; otherwise it is cleared in place.
    virtual void TransactionEnds(Transaction& ending) = 0;

  protected:
    ~SessionOwner() = default;
};

}  // namespace ovt::smtp
