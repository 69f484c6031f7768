// One connected client as the host sees it: the object-model face over one
// SMTP session (its state, credentials and connection) and the message being
// collected.
//
// A user made by the host on its own has no server and no connection: its
// properties work as stored values, Send and Disconnect change nothing
// outside it, and Index fails.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "objects/adopting_server.h"
#include "objects/smtp_user_dispatch_table.h"
#include "objects/user_connection.h"
#include "ovt/smtp_interfaces.h"
#include "ovt/smtp_interfaces2.h"
#include "ovt/smtp_interfaces3.h"
#include "platform/com/com_object.h"
#include "platform/com/dispatch_impl.h"
#include "platform/loop/remote_posts.h"
#include "smtp/session.h"

namespace ovt::objects {

class SmtpMessage;

class SmtpUser final : public platform::ComObjectRoot,
                       public ISmtpUser3,
                       public ISupportErrorInfo,
                       private smtp::SessionOwner {
  public:
    explicit SmtpUser(IUnknown* outer = nullptr);

    OVT_IUNKNOWN_DELEGATION
    OVT_IDISPATCH_FROM_TABLE(ISmtpUser3, kSmtpUser3Interface)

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

    // ISmtpUser2 (smtp_user_connection.cpp)
    HRESULT get_Secure(VARIANT_BOOL* value) override;
    HRESULT get_TlsProtocol(BSTR* value) override;
    HRESULT get_TlsCipher(BSTR* value) override;
    HRESULT put_Reply(BSTR value) override;
    HRESULT get_RemotePort(LONG* value) override;
    HRESULT get_SessionId(BSTR* value) override;

    // ISmtpUser3 (smtp_user_connection.cpp)
    HRESULT get_ProxyLocal(VARIANT_BOOL* value) override;
    // (smtp_user_verdict.cpp)
    HRESULT Defer() override;
    HRESULT Complete(SmtpActions verdict, BSTR reply) override;

    // ISupportErrorInfo
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

    smtp::Session& session() { return session_; }
    std::u16string& hostname() { return session_.hostname; }
    net::Connection& connection() { return session_.connection(); }
    ISmtpUser* as_interface() { return static_cast<ISmtpUser*>(this); }

    // The transport, as the session records it, and the client's port.
    void set_secure(bool secure) { session_.set_secure(secure); }
    void set_tls_details(std::u16string protocol, std::u16string cipher) {
        session_.NoteTlsDetails(std::move(protocol), std::move(cipher));
    }
    void set_remote_port(LONG port) { connectionInfo_.remotePort = port; }
    void set_proxy_local(bool local) { connectionInfo_.proxyLocal = local; }
    // The reply the host set since the last call, as it set it, if any; the
    // user keeps none.
    std::optional<std::u16string> take_reply();

    // The server that adopted this user, or null when there is none or it has
    // been destroyed: nothing reaches a destroyed server.
    AdoptingServer* server() const;
    // Adoption by `server`, alive while `alive` says so: the session reads
    // `settings` and reaches the server through `link` from now on.
    void AttachToServer(AdoptingServer* server, platform::LivenessToken alive,
                        std::shared_ptr<const smtp::SessionSettings> settings,
                        std::unique_ptr<smtp::ServerLink> link);

  private:
    ~SmtpUser() override;
    void* FindInterface(REFIID riid) override;
    // Released last on another thread: destroyed on its own thread's loop.
    void LastReleased() override;

    // smtp::SessionOwner
    void HoldSession() override;
    void ReleaseSession() override;
    bool SessionWanted() const override;
    void TransactionEnds(smtp::Transaction& ending) override;

    DATE timeConnected_ = 0;
    VARIANT tag_;
    // The host's view of the session's transaction, made when the host first
    // asks for it.
    SmtpMessage* message_ = nullptr;
    smtp::Session session_;
    AdoptingServer* server_ = nullptr;
    platform::LivenessToken serverAlive_;
    UserConnection connectionInfo_;
    // The thread that made the user, and the way back into its loop for what
    // other threads hand it (a verdict, the last release).
    std::thread::id home_ = std::this_thread::get_id();
    platform::RemotePostsRef homeLoop_;
};

}  // namespace ovt::objects
