// One connected client as the host sees it, and the session it carries: the
// per-client fields of the session engine, the connection and the message
// being collected.
//
// A user made by the host on its own has no server and no connection: its
// properties work as stored values, Send and Disconnect change nothing
// outside it, and Index fails.
#pragma once

#include <memory>
#include <string>

#include "net/session_socket.h"
#include "ovt/smtp_interfaces.h"
#include "platform/com/com_object.h"
#include "platform/com/dispatch_impl.h"
#include "smtp/message_file.h"

namespace ovt::server {
class SmtpServer;
}

namespace ovt::objects {

class SmtpMessage;

extern const platform::InterfaceInfo kSmtpUserInterface;

class SmtpUser final : public platform::ComObjectRoot,
                       public ISmtpUser,
                       public ISupportErrorInfo,
                       private net::SessionSocketOwner {
  public:
    explicit SmtpUser(IUnknown* outer = nullptr);

    OVT_IUNKNOWN_DELEGATION
    OVT_IDISPATCH_FROM_TABLE(ISmtpUser, kSmtpUserInterface)

    // ISmtpUser
    HRESULT get_Hostname(BSTR* value) override;
    HRESULT put_Hostname(BSTR value) override;
    HRESULT get_Username(BSTR* value) override;
    HRESULT put_Username(BSTR value) override;
    HRESULT get_Password(BSTR* value) override;
    HRESULT put_Password(BSTR value) override;
    HRESULT get_BytesUpload(LONG* value) override;
    HRESULT put_BytesUpload(LONG value) override;
    HRESULT get_BytesDownload(LONG* value) override;
    HRESULT put_BytesDownload(LONG value) override;
    HRESULT get_TimeConnected(DATE* value) override;
    HRESULT put_TimeConnected(DATE value) override;
    HRESULT get_Tag(VARIANT* value) override;
    HRESULT put_Tag(VARIANT value) override;
    HRESULT get_State(SmtpUserStates* value) override;
    HRESULT get_Index(SHORT* value) override;
    HRESULT get_Message(ISmtpMessage** value) override;
    HRESULT Disconnect() override;
    HRESULT Send(BSTR text) override;
    HRESULT CalcCramMD5(BSTR password, BSTR* out) override;

    // ISupportErrorInfo
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

    // The session's fields, for the session engine and the server.
    struct Session {
        SmtpUserStates state = StateConnecting;
        std::u16string heloDomain;
        SmtpAuthentications authStatus = AuthInvalid;
        std::u16string cramChallenge;
        smtp::MessageFile messageFile;  // open only in the data phase
        // Whether the last line handed to the engine was ended by CR LF.
        bool lastLineCrLf = true;
        // When the data phase last restarted the idle timer (coarse clock, ns):
        // lines that arrive within the same tick share one restart.
        int64_t dataTimerRestart = -1;
    };
    Session& session() { return session_; }
    std::u16string& hostname() { return hostname_; }
    std::u16string& username() { return username_; }
    std::u16string& password() { return password_; }
    SmtpMessage& message() { return *message_; }
    // Gives up the current message and makes a fresh one.
    void ReplaceMessage();
    net::SessionSocket& connection() { return *connection_; }
    ISmtpUser* as_interface() { return static_cast<ISmtpUser*>(this); }

    // The server that adopted this user, or null when there is none or it has
    // been destroyed: nothing reaches a destroyed server.
    server::SmtpServer* server() const;
    void AttachToServer(server::SmtpServer* server);

  private:
    ~SmtpUser() override;
    void* FindInterface(REFIID riid) override;

    // net::SessionSocketOwner
    bool LineReceived(char* line, int32_t length, bool crlf,
                      net::SessionSocket* connection) override;
    void SendCompleted(int32_t error, net::SessionSocket* connection) override;
    void ConnectionClosed(int32_t error, net::SessionSocket* connection) override;
    void TimerFired(uint32_t id, net::SessionSocket* connection) override;
    void HoldForCallback() override;
    void ReleaseAfterCallback() override;

    std::u16string hostname_;
    std::u16string username_;
    std::u16string password_;
    DATE timeConnected_ = 0;
    VARIANT tag_;
    Session session_;
    SmtpMessage* message_ = nullptr;
    std::unique_ptr<net::SessionSocket> connection_;
    server::SmtpServer* server_ = nullptr;
    platform::LivenessToken serverAlive_;
};

}  // namespace ovt::objects
