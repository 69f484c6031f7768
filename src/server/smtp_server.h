// The server control: its settings as properties, the listening socket, the
// connected users, the event and property-change connection points.
//
// A server belongs to the thread that made it: its listener, its users' sockets
// and its timers live on that thread's message loop, and nothing of it is
// touched from another thread. A host may run one server per thread; with
// ReusePort on, the servers of several threads (or processes) share one
// address and the kernel spreads the connections. What such servers share
// lives outside them and is guarded: the class table (no changing state), the
// registry file (its lock), and the process-wide counters of CRAM-MD5
// challenges and session ids (atomic).
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "control/class_info_provider.h"
#include "control/control_ole.h"
#include "events/connection_point.h"
#include "events/event_raise.h"
#include "net/listen_socket.h"
#include "net/proxy/trusted_networks.h"
#include "net/tls/tls_context.h"
#include "objects/adopting_server.h"
#include "ovt/smtp_interfaces.h"
#include "ovt/smtp_interfaces2.h"
#include "ovt/smtp_interfaces3.h"
#include "platform/com/com_object.h"
#include "platform/com/dispatch_impl.h"
#include "server/extended_settings.h"
#include "server/proxy_admission.h"
#include "server/server_dispatch_table.h"
#include "smtp/session_settings.h"

namespace ovt::objects {
class SmtpUser;
}

namespace ovt::server {

class SmtpUsers;

inline constexpr const char16_t* kVersionText = u"1.2.0.0";
inline constexpr const char16_t* kGreetingPrefix = u"Orvanta! COM Smtp server version ";

class SmtpServer final : public platform::ComObjectRoot,
                         public IovtSmtpServer3,
                         public ISupportErrorInfo,
                         public IConnectionPointContainer,
                         public control::ProvideClassInfoFor<CLSID_ovtSmtpServer>,
                         private control::ControlState,
                         private objects::AdoptingServer,
                         private net::ListenSocketOwner,
                         private ProxyAdmissionOwner {
  public:
    explicit SmtpServer(IUnknown* outer = nullptr);

    OVT_IUNKNOWN_DELEGATION
    OVT_IDISPATCH_FROM_TABLE(IovtSmtpServer3, kServer3Interface)

    // IovtSmtpServer
    HRESULT get_Activated(VARIANT_BOOL* value) override;
    HRESULT get_Version(BSTR* value) override;
    HRESULT put_Version(BSTR value) override;
    HRESULT get_BindIP(BSTR* value) override;
    HRESULT put_BindIP(BSTR value) override;
    HRESULT get_MyIP(BSTR* value) override;
    HRESULT put_MyIP(BSTR value) override;
    HRESULT get_MyHostname(BSTR* value) override;
    HRESULT put_MyHostname(BSTR value) override;
    HRESULT get_Port(LONG* value) override;
    HRESULT put_Port(LONG value) override;
    HRESULT get_GreetingMessage(BSTR* value) override;
    HRESULT put_GreetingMessage(BSTR value) override;
    HRESULT get_GoodbyeMessage(BSTR* value) override;
    HRESULT put_GoodbyeMessage(BSTR value) override;
    HRESULT get_Timeout(LONG* value) override;
    HRESULT put_Timeout(LONG value) override;
    HRESULT get_AddFromLine(VARIANT_BOOL* value) override;
    HRESULT put_AddFromLine(VARIANT_BOOL value) override;
    HRESULT get_Authentication(SmtpAuthentications* value) override;
    HRESULT put_Authentication(SmtpAuthentications value) override;
    HRESULT Start() override;
    HRESULT Stop() override;
    HRESULT About() override;
    HRESULT get_Users(ISmtpUsers** value) override;

    // IovtSmtpServer2
    HRESULT get_TlsMode(SmtpTlsModes* value) override;
    HRESULT put_TlsMode(SmtpTlsModes value) override;
    HRESULT get_TlsCertificateFile(BSTR* value) override;
    HRESULT put_TlsCertificateFile(BSTR value) override;
    HRESULT get_TlsKeyFile(BSTR* value) override;
    HRESULT put_TlsKeyFile(BSTR value) override;
    HRESULT get_TlsRequired(VARIANT_BOOL* value) override;
    HRESULT put_TlsRequired(VARIANT_BOOL value) override;
    HRESULT get_AllowInsecureAuth(VARIANT_BOOL* value) override;
    HRESULT put_AllowInsecureAuth(VARIANT_BOOL value) override;
    HRESULT get_MaxMessageSize(LONG* value) override;
    HRESULT put_MaxMessageSize(LONG value) override;
    HRESULT get_MaxRecipients(LONG* value) override;
    HRESULT put_MaxRecipients(LONG value) override;
    HRESULT get_MaxConnections(LONG* value) override;
    HRESULT put_MaxConnections(LONG value) override;
    HRESULT get_MaxConnectionsPerAddress(LONG* value) override;
    HRESULT put_MaxConnectionsPerAddress(LONG value) override;
    HRESULT get_MaxAuthFailures(LONG* value) override;
    HRESULT put_MaxAuthFailures(LONG value) override;
    HRESULT get_AuthFailureDelay(LONG* value) override;
    HRESULT put_AuthFailureDelay(LONG value) override;
    HRESULT get_MaxErrors(LONG* value) override;
    HRESULT put_MaxErrors(LONG value) override;
    HRESULT get_MaxSessionTime(LONG* value) override;
    HRESULT put_MaxSessionTime(LONG value) override;
    HRESULT get_SmtpUtf8(VARIANT_BOOL* value) override;
    HRESULT put_SmtpUtf8(VARIANT_BOOL value) override;
    HRESULT get_AuthOptional(VARIANT_BOOL* value) override;
    HRESULT put_AuthOptional(VARIANT_BOOL value) override;
    HRESULT get_ReusePort(VARIANT_BOOL* value) override;
    HRESULT put_ReusePort(VARIANT_BOOL value) override;
    HRESULT get_ProxyProtocol(LONG* value) override;
    HRESULT put_ProxyProtocol(LONG value) override;
    HRESULT get_ProxyTrustedNetworks(BSTR* value) override;
    HRESULT put_ProxyTrustedNetworks(BSTR value) override;

    // IovtSmtpServer3 (tls_properties.cpp)
    HRESULT get_TlsGroups(BSTR* value) override;
    HRESULT put_TlsGroups(BSTR value) override;
    HRESULT get_ExactMessageBytes(VARIANT_BOOL* value) override;
    HRESULT put_ExactMessageBytes(VARIANT_BOOL value) override;
    // (while_running.cpp)
    HRESULT StopAccepting() override;
    HRESULT ReloadTls() override;
    HRESULT get_EnhancedStatusCodes(VARIANT_BOOL* value) override;
    HRESULT put_EnhancedStatusCodes(VARIANT_BOOL value) override;
    HRESULT get_PendingTimeout(LONG* value) override;
    HRESULT put_PendingTimeout(LONG value) override;
    HRESULT get_StrictParameters(VARIANT_BOOL* value) override;
    HRESULT put_StrictParameters(VARIANT_BOOL value) override;
    HRESULT get_Dsn(VARIANT_BOOL* value) override;
    HRESULT put_Dsn(VARIANT_BOOL value) override;
    HRESULT get_Lmtp(VARIANT_BOOL* value) override;
    HRESULT put_Lmtp(VARIANT_BOOL value) override;
    HRESULT get_Chunking(VARIANT_BOOL* value) override;
    HRESULT put_Chunking(VARIANT_BOOL value) override;
    HRESULT get_BinaryMime(VARIANT_BOOL* value) override;
    HRESULT put_BinaryMime(VARIANT_BOOL value) override;
    HRESULT get_TlsCiphers(BSTR* value) override;
    HRESULT put_TlsCiphers(BSTR value) override;
    HRESULT get_TlsCipherSuites(BSTR* value) override;
    HRESULT put_TlsCipherSuites(BSTR value) override;
    HRESULT get_TlsMinVersion(BSTR* value) override;
    HRESULT put_TlsMinVersion(BSTR value) override;

    // ISupportErrorInfo
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

    // IConnectionPointContainer
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override;
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) override;

    // The settings every session of this server reads, by reference.
    const std::shared_ptr<smtp::SessionSettings>& session_settings() const { return settings_; }
    // The settings as stored.
    const std::u16string& my_hostname() const { return settings_->myHostname; }
    SmtpTlsModes tls_mode() const { return extended_.tlsMode; }
    const std::u16string& tls_certificate_file() const { return extended_.tlsCertificateFile; }
    const std::u16string& tls_key_file() const { return extended_.tlsKeyFile; }
    bool tls_required() const { return settings_->tlsRequired; }
    bool allow_insecure_auth() const { return settings_->allowInsecureAuth; }
    // Limits: 0 is none.
    LONG max_message_size() const { return settings_->maxMessageSize; }
    bool enhanced_status_codes() const { return settings_->enhancedStatusCodes; }
    LONG max_recipients() const { return settings_->maxRecipients; }
    LONG max_connections() const { return extended_.maxConnections; }
    LONG max_connections_per_address() const { return extended_.maxConnectionsPerAddress; }
    LONG max_auth_failures() const { return settings_->maxAuthFailures; }
    LONG auth_failure_delay_ms() const { return settings_->authFailureDelayMs; }
    LONG max_errors() const { return settings_->maxErrors; }
    LONG max_session_time_s() const { return settings_->maxSessionSeconds; }
    bool smtputf8() const { return settings_->smtpUtf8; }
    bool auth_optional() const { return settings_->authOptional; }
    bool reuse_port() const { return extended_.reusePort; }
    LONG proxy_protocol() const { return extended_.proxyProtocol; }
    const std::u16string& proxy_trusted_networks() const { return extended_.proxyTrustedNetworks; }
    const std::u16string& tls_groups() const { return extended_.tlsGroups; }
    const std::u16string& tls_ciphers() const { return extended_.tlsCiphers; }
    const std::u16string& tls_cipher_suites() const { return extended_.tlsCipherSuites; }
    const std::u16string& tls_min_version() const { return extended_.tlsMinVersion; }
    SmtpUsers& users() { return *users_; }
    events::EventSource event_source() {
        return {static_cast<IovtSmtpServer*>(this), liveness(), &events_};
    }

  private:
    // AdoptingServer, for the users' Index.
    int32_t IndexOfUser(ISmtpUser* user) const override;
    // ControlState, for the control's faces.
    IovtSmtpServer* control_interface() override { return this; }
    bool dirty() const override { return dirty_; }
    void set_dirty(bool dirty) override { dirty_ = dirty; }

    ~SmtpServer() override;
    void* FindInterface(REFIID riid) override;
    void AcceptClient(int32_t error, net::ListenSocket* socket) override;
    // The accepted client becomes a user: Connecting, adoption, the greeting,
    // Connected. `address` and `port` are the client's.
    // Reads the TLS files; null with `error` naming the file and the reason.
    std::unique_ptr<net::tls::TlsContext> LoadTlsContext(std::string& error) const;
    void AdmitClient(SOCKET client, const std::string& address, uint16_t port,
                     bool proxyLocal = false);
    // The greeting of an admitted client, then Connected.
    void Welcome(objects::SmtpUser* user);
    // A client whose Connecting the host deferred, once the verdict has come.
    bool AdmitDeferred(objects::SmtpUser* user, SmtpActions verdict, bool timedOut);
    // Takes one client from the backlog; false when none waits.
    bool AcceptOneClient(net::ListenSocket* socket);
    void AcceptedClient(SOCKET client, const std::string& peer, uint16_t port);
    static constexpr int kAcceptsPerNotification = 64;
    void HeaderReceived(ProxyAdmission* admission, SOCKET client, const std::string& address,
                        uint16_t port, bool local) override;
    void AdmissionFailed(ProxyAdmission* admission, const char* why) override;

    // A stored write: marks the control dirty and tells every property-change sink.
    void PropertyChanged(DISPID id);
    HRESULT StoreText(std::u16string& field, BSTR value, DISPID id);
    // The sessions' TLS context: the one loaded at Start while TlsMode asks
    // for TLS, otherwise none.
    void PublishTlsContext();

    std::u16string bindIP_;
    std::u16string myIP_;
    LONG port_ = 25;
    bool started_ = false;
    SmtpUsers* users_ = nullptr;
    // Shared with every session, which reads it as long as it lives.
    std::shared_ptr<smtp::SessionSettings> settings_ = std::make_shared<smtp::SessionSettings>();
    std::unique_ptr<net::ListenSocket> listen_;
    // Clients whose balancer header is still awaited (with ProxyProtocol on),
    // and the peers allowed to send one, as the last Start read them.
    std::unordered_map<ProxyAdmission*, std::unique_ptr<ProxyAdmission>> admissions_;
    net::proxy::TrustedNetworks proxyTrusted_;
    // Loaded at every Start with a TlsMode other than TlsNone.
    std::shared_ptr<net::tls::TlsContext> tlsContext_;
    ExtendedSettings extended_;
    events::ConnectionPoint events_;
    events::ConnectionPoint propertyNotify_;
    bool dirty_ = true;
    control::ControlOle ole_{this};  // last: it lets go of its container first
};

}  // namespace ovt::server
