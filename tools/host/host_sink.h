// The program's policy, answered through the server's events: who may
// connect, which recipients are taken, who authenticates, what VRFY knows,
// and where each message goes.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "authenticator.h"
#include "event_log.h"
#include "mail_storage.h"
#include "ovtSmtpSrv.h"

namespace ovt::host {

struct SinkSettings {
    std::vector<std::string> acceptDomains;  // empty: every recipient
    int32_t maxConnections = 0;              // 0: no limit
    bool vrfy = false;
    std::set<std::string> knownNames;  // what VRFY and EXPN answer for
};

class HostSink final : public ServerEventSink {
  public:
    // `server` is held by the caller for as long as the sink is attached.
    HostSink(IovtSmtpServer* server, SinkSettings settings, Authenticator authenticator,
             MailStorage& storage, EventLog& log);
    ~HostSink();

    // After the server's Stop, which lets go of the users without events:
    // removes what sessions still in their data phase had written.
    void DiscardPending();
    uint64_t acceptedCount() const { return accepted_; }

    void OnConnecting(ISmtpUser* user, SmtpActions& action) override;
    void OnConnected(ISmtpUser* user, SmtpActions& action) override;
    void OnDisconnected(ISmtpUser* user) override;
    void OnCommand(ISmtpUser* user, BSTR& command) override;
    void OnStateChange(ISmtpUser* user, SmtpUserStates newState, SmtpUserStates oldState) override;
    void OnVerifyAddress(ISmtpUser* user, BSTR address, VARIANT& response) override;
    void OnMailFrom(ISmtpUser* user, BSTR& address, SmtpActions& action) override;
    void OnMailTo(ISmtpUser* user, BSTR& address, SmtpActions& action) override;
    void OnMailStart(ISmtpUser* user) override;
    void OnMailReceived(ISmtpUser* user, SmtpActions& action) override;
    void OnMailReset(ISmtpUser* user) override;
    void OnAuthenticate(ISmtpUser* user, BSTR username, BSTR password, SmtpAuthentications method,
                        SmtpActions& action) override;

  private:
    IovtSmtpServer* server_;
    SinkSettings settings_;
    Authenticator authenticator_;
    MailStorage& storage_;
    EventLog& log_;
    // Messages between MailStart and their end, by the user that sends them.
    std::map<ISmtpUser*, PendingMessage> pending_;
    uint64_t accepted_ = 0;
};

}  // namespace ovt::host
