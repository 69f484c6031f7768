#include "server/smtp_server.h"
#include "platform/com/snapshot_enumerator.h"

#include <new>

#include "errors/control_errors.h"
#include "objects/scalar_fields.h"
#include "objects/smtp_user.h"
#include "objects/text_fields.h"
#include "ovt/text.h"
#include "platform/sockets/socket_api.h"
#include "platform/system/host_names.h"
#include "platform/ui/host_handlers.h"
#include "server/smtp_users.h"

namespace ovt::server {

namespace {

// These values must equal the DISPIDs in the member table, because a property sink receives just
// the number and looks the property up by it. The jump from 7 to 12 skips ids that the table gives
// to Version, Users, Start and Stop.
enum ServerDispId : DISPID {
    kIdActivated = 0,
    kIdBindIP = 1,
    kIdGoodbye = 2,
    kIdGreeting = 3,
    kIdPort = 4,
    kIdTimeout = 5,
    kIdMyHostname = 6,
    kIdMyIP = 7,
    kIdAddFromLine = 12,
};

using objects::CopyFlag;
using objects::CopyText;
using objects::CopyValue;
using objects::WholeText;  // a setting keeps the host's text whole (see text_fields.h)

// The local host name and its first IPv4 address; empty when either cannot be had.
void LearnLocalHost(std::u16string* name, std::u16string* address) {
    // If the name lookup fails, both outputs keep what they held; if just the address lookup
    // fails, the name is still delivered.
    std::string host;
    if (!platform::GetLocalHostName(&host)) return;
    *name = NarrowToWide(host);
    std::string dotted;
    if (platform::ResolveFirstIPv4Address(host, &dotted)) *address = NarrowToWide(dotted);
}

// Both points of the container, for EnumConnectionPoints.
using PointEnumerator =
    platform::SnapshotEnumerator<IEnumConnectionPoints, IID_IEnumConnectionPoints,
                                 platform::CountedPointerItems<IConnectionPoint>>;

}  // namespace

SmtpServer::SmtpServer(IUnknown* outer)
    : ComObjectRoot(outer),
      events_(this, DIID__IovtSmtpServerEvents),
      propertyNotify_(this, IID_IPropertyNotifySink) {
    settings_->greeting = std::u16string(kGreetingPrefix) + kVersionText;
    settings_->goodbye = settings_->greeting;
    users_ = new SmtpUsers();
    users_->InternalAddRef();
    listen_ = std::unique_ptr<net::ListenSocket>(
        new net::ListenSocket(static_cast<net::ListenSocketOwner*>(this)));
    LearnLocalHost(&settings_->myHostname, &myIP_);
}

// Sources of new clients go first, then the users, and the connection points last, so the event
// sinks are still attached while the listener, admissions and collection are let go. users_ is
// cleared before the Release, so nothing can reach the collection through it during that call.
SmtpServer::~SmtpServer() {
    listen_.reset();
    admissions_.clear();
    SmtpUsers* users = users_;
    users_ = nullptr;
    users->Release();
    events_.ReleaseAll();
    propertyNotify_.ReleaseAll();
}

void* SmtpServer::FindInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IovtSmtpServer ||
        riid == IID_IovtSmtpServer2 || riid == IID_IovtSmtpServer3) {
        return static_cast<IovtSmtpServer3*>(this);
    }
    if (void* found = ole_.FindLeading(riid)) return found;
    if (riid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
    if (riid == IID_IConnectionPointContainer) {
        return static_cast<IConnectionPointContainer*>(this);
    }
    if (void* found = ole_.FindTrailing(riid)) return found;
    if (riid == IID_IProvideClassInfo || riid == IID_IProvideClassInfo2)
        return static_cast<IProvideClassInfo2*>(this);
    return nullptr;
}

// The slot count is read once, but each slot is fetched afresh and may be empty. The extra
// reference keeps a sink alive if it disconnects itself inside OnChanged.
void SmtpServer::PropertyChanged(DISPID id) {
    dirty_ = true;
    const size_t slots = propertyNotify_.slot_count();
    for (size_t i = 0; i < slots; ++i) {
        IUnknown* slot = propertyNotify_.slot(i);
        if (slot == nullptr) continue;
        auto* sink = static_cast<IPropertyNotifySink*>(slot);
        sink->AddRef();
        sink->OnChanged(id);
        sink->Release();
    }
}

void SmtpServer::PublishTlsContext() {
    settings_->tlsContext = extended_.tlsMode != TlsNone ? tlsContext_ : nullptr;
}

// There is no comparison with the old text, so storing an equal value still notifies and marks the
// control dirty.
HRESULT SmtpServer::StoreText(std::u16string& field, BSTR value, DISPID id) {
    field = WholeText(value);
    PropertyChanged(id);
    return S_OK;
}

HRESULT SmtpServer::get_Activated(VARIANT_BOOL* value) {
    return CopyFlag(started_, value);
}

HRESULT SmtpServer::get_Version(BSTR* value) {
    return CopyText(kVersionText, value);
}
// Accepts the write and drops it: get_Version keeps returning the built-in text, and neither the
// dirty flag nor the sinks are touched.
HRESULT SmtpServer::put_Version(BSTR) {
    return S_OK;
}

HRESULT SmtpServer::get_BindIP(BSTR* value) {
    return CopyText(bindIP_, value);
}
HRESULT SmtpServer::put_BindIP(BSTR value) {
    if (started_)
        return errors::ReportError(errors::kErrorAlreadyStarted, errors::kTextAlreadyStarted);
    return StoreText(bindIP_, value, kIdBindIP);
}

HRESULT SmtpServer::get_MyIP(BSTR* value) {
    return CopyText(myIP_, value);
}
HRESULT SmtpServer::put_MyIP(BSTR value) {
    return StoreText(myIP_, value, kIdMyIP);
}

HRESULT SmtpServer::get_MyHostname(BSTR* value) {
    return CopyText(settings_->myHostname, value);
}
HRESULT SmtpServer::put_MyHostname(BSTR value) {
    return StoreText(settings_->myHostname, value, kIdMyHostname);
}

HRESULT SmtpServer::get_Port(LONG* value) {
    return CopyValue(port_, value);
}
HRESULT SmtpServer::put_Port(LONG value) {
    if (started_)
        return errors::ReportError(errors::kErrorAlreadyStarted, errors::kTextAlreadyStarted);
    port_ = value;
    PropertyChanged(kIdPort);
    return S_OK;
}

HRESULT SmtpServer::get_GreetingMessage(BSTR* value) {
    return CopyText(settings_->greeting, value);
}
HRESULT SmtpServer::put_GreetingMessage(BSTR value) {
    return StoreText(settings_->greeting, value, kIdGreeting);
}

HRESULT SmtpServer::get_GoodbyeMessage(BSTR* value) {
    return CopyText(settings_->goodbye, value);
}
HRESULT SmtpServer::put_GoodbyeMessage(BSTR value) {
    return StoreText(settings_->goodbye, value, kIdGoodbye);
}

HRESULT SmtpServer::get_Timeout(LONG* value) {
    return CopyValue(settings_->timeoutSeconds, value);
}
HRESULT SmtpServer::put_Timeout(LONG value) {
    settings_->timeoutSeconds = value;
    PropertyChanged(kIdTimeout);
    return S_OK;
}

HRESULT SmtpServer::get_AddFromLine(VARIANT_BOOL* value) {
    return CopyFlag(settings_->addFromLine, value);
}
HRESULT SmtpServer::put_AddFromLine(VARIANT_BOOL value) {
    settings_->addFromLine = value != 0;
    PropertyChanged(kIdAddFromLine);
    return S_OK;
}

HRESULT SmtpServer::get_Authentication(SmtpAuthentications* value) {
    return CopyValue(settings_->authentication, value);
}
HRESULT SmtpServer::put_Authentication(SmtpAuthentications value) {
    settings_->authentication = value;  // only stored: no change notification, not dirty
    return S_OK;
}

HRESULT SmtpServer::Start() {
    using namespace platform;
    if (started_)
        return errors::ReportError(errors::kErrorAlreadyStarted, errors::kTextAlreadyStarted);
    // The identity is read at every Start, so that a restart picks up new files.
    tlsContext_.reset();
    PublishTlsContext();
    if (extended_.tlsMode != TlsNone) {
        std::string error;
        tlsContext_ = LoadTlsContext(error);
        if (!tlsContext_) return errors::ReportError(errors::kErrorTlsIdentity, error.c_str());
        PublishTlsContext();
    }

    // An address with a colon is an IPv6 literal; any other is dotted IPv4.
    const std::string bindText = WideToNarrow(bindIP_);
    const bool ipv6 = bindText.find(':') != std::string::npos;
    SOCKET s = SocketCreate(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    listen_->handle = s;

    uint32_t address = kAnyIPv4Address;
    IPv6Address address6{};
    const bool valid = ipv6 ? ParseIPv6Literal(bindText, &address6)
                            : bindIP_.empty() || ParseDottedIPv4(bindText, &address);
    if (!valid) {
        SocketClose(s);
        listen_->handle = INVALID_SOCKET;
        return errors::ReportError(errors::kErrorInvalidBindIP, errors::kTextInvalidBindIP);
    }

    if (proxy_protocol() != 0) {
        std::string bad;
        if (!net::proxy::TrustedNetworks::Parse(WideToNarrow(proxy_trusted_networks()),
                                                proxyTrusted_, bad)) {
            SocketClose(s);
            listen_->handle = INVALID_SOCKET;
            return errors::ReportError(errors::kErrorInvalidProxyNetworks,
                                       errors::kTextInvalidProxyNetworks);
        }
    }

    // A listener must be able to reopen its port while earlier connections
    // linger in TIME_WAIT; a port that another socket listens on stays refused
    // unless every socket on it asked to share it (ReusePort).
    if (s != INVALID_SOCKET) {
        SocketSetReuseAddress(s);
        if (reuse_port()) SocketSetReusePort(s);
    }
    const uint16_t port = static_cast<uint16_t>(port_ & 0xFFFF);
    const int bound = ipv6 ? SocketBindIPv6(s, address6, port) : SocketBindIPv4(s, address, port);
    if (bound == SOCKET_ERROR) {
        const int error = WSAGetLastError();
        if (s != INVALID_SOCKET) SocketClose(s);
        listen_->handle = INVALID_SOCKET;
        return errors::ReportError(static_cast<DWORD>(error), errors::kTextCouldNotBind);
    }
    // On Linux a short backlog overflows as soon as a few clients connect at
    // once, and the kernel then stalls each of them for a second or more; the
    // listener takes the system's maximum. With SO_REUSEADDR two sockets can
    // both bind one port while neither listens yet: the second listen is the
    // one that learns the port is taken.
    if (SocketListen(s, SOMAXCONN) == SOCKET_ERROR) {
        const int error = WSAGetLastError();
        SocketClose(s);
        listen_->handle = INVALID_SOCKET;
        return errors::ReportError(static_cast<DWORD>(error), errors::kTextCouldNotBind);
    }
    WSAAsyncSelect(s, listen_->window(), WM_SOCKET_NOTIFY,
                   FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE);
    started_ = true;
    return S_OK;
}

HRESULT SmtpServer::Stop() {
    listen_.reset();  // closes the listener; clients waiting in its backlog are dropped
    listen_ = std::unique_ptr<net::ListenSocket>(
        new net::ListenSocket(static_cast<net::ListenSocketOwner*>(this)));
    admissions_.clear();  // clients whose header had not come yet go the same way
    // A session waiting for a verdict is closed even while the host holds
    // its user: a Complete after the Stop fails.
    for (ISmtpUser* user : users_->entries()) {
        static_cast<objects::SmtpUser*>(user)->session().AbandonPendingVerdict();
    }
    users_->RemoveAll();
    started_ = false;
    return S_OK;
}

HRESULT SmtpServer::About() {
    const std::u16string text =
        std::u16string(u"Orvanta! COM SMTP Server ActiveX Control\n") + u"Version " + kVersionText;
    platform::ShowMessageBox(text.c_str(), u"About ovtSmtpServer");
    return S_OK;
}

int32_t SmtpServer::IndexOfUser(ISmtpUser* user) const {
    return users_->IndexOf(user);
}

// The caller gets its own reference to the one collection made in the constructor. Stop empties it
// but does not replace it, so a held reference stays good across a restart.
HRESULT SmtpServer::get_Users(ISmtpUsers** value) {
    if (value == nullptr) return S_OK;
    *value = users_;
    users_->AddRef();
    return S_OK;
}

HRESULT SmtpServer::InterfaceSupportsErrorInfo(REFIID riid) {
    return riid == IID_IovtSmtpServer || riid == IID_IovtSmtpServer2 || riid == IID_IovtSmtpServer3
               ? S_OK
               : S_FALSE;
}

HRESULT SmtpServer::EnumConnectionPoints(IEnumConnectionPoints** points) {
    if (points == nullptr) return E_POINTER;
    IConnectionPoint* const both[] = {&events_, &propertyNotify_};
    return PointEnumerator::Make(both, 0, points);
}

// The output is cleared before the lookup, so a caller that ignores CONNECT_E_NOCONNECTION finds
// null instead of a stale pointer. A point that is found is returned with a reference the caller
// must release.
HRESULT SmtpServer::FindConnectionPoint(REFIID riid, IConnectionPoint** point) {
    if (point == nullptr) return E_POINTER;
    *point = nullptr;
    events::ConnectionPoint* found = nullptr;
    if (riid == DIID__IovtSmtpServerEvents) found = &events_;
    if (riid == IID_IPropertyNotifySink) found = &propertyNotify_;
    if (found == nullptr) return CONNECT_E_NOCONNECTION;
    found->AddRef();
    *point = found;
    return S_OK;
}

}  // namespace ovt::server
