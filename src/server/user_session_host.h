// The server side of one user's session: the server's settings and events,
// the users collection, and the user's message, for the session engine.
#pragma once

#include "platform/com/com_object.h"
#include "smtp/session_host.h"

namespace ovt::objects {
class SmtpUser;
}

namespace ovt::server {

class SmtpServer;

class UserSessionHost final : public smtp::SessionHost {
  public:
    // Nothing reaches `server` once it has been destroyed; `user` owns the
    // session that owns this host.
    UserSessionHost(SmtpServer* server, objects::SmtpUser* user);

    bool ServerAlive() const override { return alive_.alive(); }

    const std::u16string& MyHostname() const override;
    const std::u16string& Greeting() const override;
    const std::u16string& Goodbye() const override;
    int32_t TimeoutSeconds() const override;
    bool AddFromLine() const override;
    SmtpAuthentications Authentication() const override;
    const net::tls::TlsContext* TlsContext() const override;
    bool TlsRequired() const override;
    bool AllowInsecureAuth() const override;
    void NoteSecured(const char* protocol, const char* cipher) override;
    smtp::SessionOptions Options() const override;
    int32_t MaxSessionSeconds() const override;

    const std::u16string& MailFrom() override;
    void SetMailFrom(std::u16string_view address) override;
    const std::u16string& MailTo() override;
    void SetMailTo(std::u16string_view address) override;
    const std::u16string& MessageFilename() override;
    bool MessageFileAppend() override;
    bool MessageFileJustMade() override { return fileJustMade_; }
    int MessageFileHandle() override;
    void ReplaceMessage() override;
    void AddRecipient(std::u16string_view address) override;
    int32_t RecipientCount() override;
    void SetMessageSize(int64_t bytes) override;
    void SetMessageSmtpUtf8(bool smtpUtf8) override;
    std::optional<std::u16string> TakeHostReply() override;

    bool Listed() override;
    void RemoveFromUsers() override;

    bool CommandWatched() override;
    bool RaiseCommand(BSTR* command) override;
    bool RaiseStateChange(SmtpUserStates newState, SmtpUserStates oldState) override;
    bool RaiseDisconnected() override;
    bool RaiseVerifyAddress(BSTR address, VARIANT* response) override;
    bool RaiseMailFrom(BSTR* address, SmtpActions* action) override;
    bool RaiseMailTo(BSTR* address, SmtpActions* action) override;
    bool RaiseMailStart() override;
    bool RaiseMailReset() override;
    bool RaiseMailReceived(SmtpActions* action) override;
    bool RaiseAuthenticate(BSTR username, BSTR password, SmtpAuthentications method,
                           SmtpActions* action) override;

  private:
    ISmtpUser* face() const;
    // The result of a Raise: go on only if the server lived through the event
    // and the host did not Disconnect this user meanwhile.
    bool Survived(uint32_t disconnects, bool alive) const;

    SmtpServer* server_;
    platform::LivenessToken alive_;
    objects::SmtpUser* user_;
    bool fileJustMade_ = false;  // see MessageFileJustMade
};

}  // namespace ovt::server
