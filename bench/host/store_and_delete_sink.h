// The benchmark host's answers to the server's events: every client, sender,
// recipient and message is accepted (the presets already say Allow). Each
// message gets a file of its own, named in MailStart, which the component
// writes; once MailReceived has come, the host deletes the file, as a host
// that hands the message on would.
#pragma once

#include <cstdint>

#include "ovtSmtpSrv.h"
#include "scratch_directory.h"

namespace ovt::bench {

class StoreAndDeleteSink final : public ovt::ServerEventSink {
  public:
    explicit StoreAndDeleteSink(ScratchDirectory& directory) : directory_(directory) {}
    ~StoreAndDeleteSink() { Detach(); }

    void OnMailStart(ISmtpUser* user) override;
    void OnMailReceived(ISmtpUser* user, SmtpActions& action) override;

    uint64_t received() const { return received_; }
    uint64_t failures() const { return failures_; }

  private:
    ScratchDirectory& directory_;
    uint64_t received_ = 0;
    uint64_t failures_ = 0;  // a file could not be named or removed
};

}  // namespace ovt::bench
