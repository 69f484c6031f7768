// Helpers for host developers: a smart pointer for interfaces, holders for
// BSTR and VARIANT, and an event sink that turns the server's events into
// typed C++ handlers.
//
//     ovt::ComPtr<IovtSmtpServer> server;
//     CoCreateInstance(CLSID_ovtSmtpServer, nullptr, CLSCTX_INPROC_SERVER,
//                      IID_IovtSmtpServer, server.put_void());
//     struct Sink : ovt::ServerEventSink {
//         void OnMailTo(ISmtpUser*, BSTR& address, SmtpActions& action) override {
//             if (ovt::ToUtf8(address).find("@example.org") == std::string::npos) action = Deny;
//         }
//     } sink;
//     sink.Attach(server.get());
//     server->put_Port(2525);
//     server->Start();
//     RunMessageLoop();
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ovt/message_loop.h"
#include "ovt/smtp_interfaces.h"
#include "ovt/smtp_interfaces2.h"
#include "ovt/smtp_interfaces3.h"
#include "ovt/text.h"

namespace ovt {

// The identifier of an interface, for QueryInterface through ComPtr::As
// without naming it: InterfaceIdOf<ISmtpUser2>::value is IID_ISmtpUser2.
template <class T>
struct InterfaceIdOf;
#define OVT_INTERFACE_ID_OF(Interface, iid)      \
    template <>                                  \
    struct InterfaceIdOf<Interface> {            \
        static constexpr const IID& value = iid; \
    };
OVT_INTERFACE_ID_OF(IUnknown, IID_IUnknown)
OVT_INTERFACE_ID_OF(IDispatch, IID_IDispatch)
OVT_INTERFACE_ID_OF(IovtSmtpServer, IID_IovtSmtpServer)
OVT_INTERFACE_ID_OF(IovtSmtpServer2, IID_IovtSmtpServer2)
OVT_INTERFACE_ID_OF(IovtSmtpServer3, IID_IovtSmtpServer3)
OVT_INTERFACE_ID_OF(ISmtpUsers, IID_ISmtpUsers)
OVT_INTERFACE_ID_OF(ISmtpUser, IID_ISmtpUser)
OVT_INTERFACE_ID_OF(ISmtpUser2, IID_ISmtpUser2)
OVT_INTERFACE_ID_OF(ISmtpUser3, IID_ISmtpUser3)
OVT_INTERFACE_ID_OF(ISmtpMessage, IID_ISmtpMessage)
OVT_INTERFACE_ID_OF(ISmtpMessage2, IID_ISmtpMessage2)
OVT_INTERFACE_ID_OF(ISmtpMessage3, IID_ISmtpMessage3)
#undef OVT_INTERFACE_ID_OF

// Holds one counted reference.
template <class T>
class ComPtr {
  public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Takes a new reference on `p`.
    explicit ComPtr(T* p) : p_(p) {
        if (p_ != nullptr) p_->AddRef();
    }
    ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
    ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ComPtr& operator=(const ComPtr& other) {
        if (this != &other) ComPtr(other).swap(*this);
        return *this;
    }
    ComPtr& operator=(ComPtr&& other) noexcept {
        ComPtr(std::move(other)).swap(*this);
        return *this;
    }
    ~ComPtr() { Reset(); }

    // Adopts a reference the caller already owns.
    static ComPtr Attach(T* p) {
        ComPtr c;
        c.p_ = p;
        return c;
    }
    T* Detach() { return std::exchange(p_, nullptr); }
    void Reset() {
        if (T* p = std::exchange(p_, nullptr)) p->Release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For out parameters: releases what is held and gives the slot.
    T** put() {
        Reset();
        return &p_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }
    void swap(ComPtr& other) noexcept { std::swap(p_, other.p_); }

    // QueryInterface into another smart pointer.
    template <class U>
    HRESULT As(const IID& iid, ComPtr<U>* out) const {
        if (p_ == nullptr) return E_POINTER;
        return p_->QueryInterface(iid, out->put_void());
    }
    // QueryInterface for an interface whose identifier InterfaceIdOf knows:
    //     ComPtr<IovtSmtpServer2> server2;
    //     server.As(&server2);
    template <class U>
    HRESULT As(ComPtr<U>* out) const {
        return As(InterfaceIdOf<U>::value, out);
    }

  private:
    T* p_ = nullptr;
};

// Owns one BSTR.
class Bstr {
  public:
    Bstr() = default;
    explicit Bstr(const char16_t* text) : s_(SysAllocString(text)) {}
    explicit Bstr(std::u16string_view text)
        : s_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    static Bstr FromUtf8(std::string_view utf8) { return Attach(NarrowToBstr(utf8)); }
    static Bstr Attach(BSTR s) {
        Bstr b;
        b.s_ = s;
        return b;
    }
    Bstr(const Bstr& other) : s_(other.copy()) {}
    Bstr(Bstr&& other) noexcept : s_(std::exchange(other.s_, nullptr)) {}
    Bstr& operator=(Bstr other) noexcept {
        std::swap(s_, other.s_);
        return *this;
    }
    ~Bstr() { SysFreeString(s_); }

    BSTR get() const { return s_; }
    BSTR* put() {
        SysFreeString(std::exchange(s_, nullptr));
        return &s_;
    }
    BSTR Detach() { return std::exchange(s_, nullptr); }
    BSTR copy() const { return s_ != nullptr ? SysAllocStringLen(s_, SysStringLen(s_)) : nullptr; }
    UINT length() const { return SysStringLen(s_); }
    std::string utf8() const { return BstrToNarrow(s_); }
    std::u16string text() const { return std::u16string(s_ != nullptr ? s_ : u"", length()); }

  private:
    BSTR s_ = nullptr;
};

// The text of a BSTR as UTF-8 (up to its first NUL).
inline std::string ToUtf8(BSTR text) {
    return BstrToNarrow(text);
}

// Replaces a by-reference text answer (the event's Address or Command).
inline void SetText(BSTR& target, std::string_view utf8) {
    SysFreeString(target);
    target = NarrowToBstr(utf8);
}

// A VARIANT that clears itself.
class Variant : public VARIANT {
  public:
    Variant() { VariantInit(this); }
    explicit Variant(LONG value) : Variant() {
        vt = VT_I4;
        lVal = value;
    }
    explicit Variant(std::string_view utf8) : Variant() {
        vt = VT_BSTR;
        bstrVal = NarrowToBstr(utf8);
    }
    Variant(const Variant& other) : Variant() { VariantCopy(this, &other); }
    Variant& operator=(const Variant& other) {
        if (this != &other) VariantCopy(this, &other);
        return *this;
    }
    ~Variant() { VariantClear(this); }
    void Clear() { VariantClear(this); }
};

// Sets a VerifyAddress answer to a text.
inline void SetResponse(VARIANT& response, std::string_view utf8) {
    VariantClear(&response);
    response.vt = VT_BSTR;
    response.bstrVal = NarrowToBstr(utf8);
}

// A handle on one thread's message loop that other threads post work to:
//     ovt::MessageLoopRef loop = ovt::MessageLoopRef::Current();  // on the loop's thread
//     std::thread([loop] { auto v = SlowCheck(); loop.Post([v] { Use(v); }); }).detach();
// Posts run on the loop's thread, in order, as it is pumped; work still
// queued when the loop ends is destroyed without running. Copies share the
// handle; any thread may copy, post and let go of it.
class MessageLoopRef {
  public:
    MessageLoopRef() = default;
    // The calling thread's loop; empty when it cannot be made.
    static MessageLoopRef Current() {
        MessageLoopRef ref;
        if (MessageLoopHandle* h = GetMessageLoopHandle()) {
            ref.handle_ = std::shared_ptr<MessageLoopHandle>(h, ReleaseMessageLoopHandle);
        }
        return ref;
    }
    explicit operator bool() const { return handle_ != nullptr; }
    // False (and `work` destroyed without running) when the loop has ended.
    template <class F>
    bool Post(F work) const {
        if (!handle_) return false;
        auto* held = new F(std::move(work));
        return PostToMessageLoop(
            handle_.get(),
            [](void* context, bool run) {
                std::unique_ptr<F> f(static_cast<F*>(context));
                if (run) (*f)();
            },
            held);
    }

  private:
    std::shared_ptr<MessageLoopHandle> handle_;
};

// Receives the server's events as calls of typed handlers. Override the
// handlers you need; by-reference answers are references. The sink counts
// references but never deletes itself: keep it alive while it is attached.
// While attached it holds the server's connection point, and with it the
// server: Detach (or destroy the sink) before letting go of the server.
class ServerEventSink : public IDispatch {
  public:
    virtual void OnConnecting(ISmtpUser*, SmtpActions& /*action*/) {}
    virtual void OnCommand(ISmtpUser*, BSTR& /*command*/) {}
    virtual void OnConnected(ISmtpUser*, SmtpActions& /*action*/) {}
    virtual void OnDisconnected(ISmtpUser*) {}
    virtual void OnStateChange(ISmtpUser*, SmtpUserStates /*newState*/,
                               SmtpUserStates /*oldState*/) {}
    // VRFY and EXPN both: the server raises VerifyAddress for either (the
    // Command event before it has the verb).
    virtual void OnVerifyAddress(ISmtpUser*, BSTR /*address*/, VARIANT& /*response*/) {}
    // Never called: the server raises no ExpandAddress, not even for EXPN
    // (see OnVerifyAddress). It stays for the event interface's sake.
    virtual void OnExpandAddress(ISmtpUser*, BSTR /*address*/, VARIANT& /*response*/) {}
    virtual void OnMailFrom(ISmtpUser*, BSTR& /*address*/, SmtpActions& /*action*/) {}
    virtual void OnMailTo(ISmtpUser*, BSTR& /*address*/, SmtpActions& /*action*/) {}
    virtual void OnMailReceived(ISmtpUser*, SmtpActions& /*action*/) {}
    virtual void OnMailStart(ISmtpUser*) {}
    virtual void OnMailReset(ISmtpUser*) {}
    virtual void OnAuthenticate(ISmtpUser*, BSTR /*username*/, BSTR /*password*/,
                                SmtpAuthentications /*method*/, SmtpActions& /*action*/) {}

    // Attaches to a server's events connection point (one server at a time).
    HRESULT Attach(IUnknown* server) {
        Detach();
        ComPtr<IConnectionPointContainer> container;
        HRESULT hr = server->QueryInterface(IID_IConnectionPointContainer, container.put_void());
        if (FAILED(hr)) return hr;
        hr = container->FindConnectionPoint(DIID__IovtSmtpServerEvents, point_.put());
        if (FAILED(hr)) return hr;
        hr = point_->Advise(static_cast<IDispatch*>(this), &cookie_);
        if (FAILED(hr)) point_.Reset();
        return hr;
    }
    void Detach() {
        if (point_) point_->Unadvise(cookie_);
        point_.Reset();
        cookie_ = 0;
    }
    DWORD cookie() const { return cookie_; }

    // IUnknown
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID__IovtSmtpServerEvents) {
            *object = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override { return --refs_; }

    // IDispatch
    HRESULT GetTypeInfoCount(UINT* count) override {
        if (count != nullptr) *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                   UINT*) override {
        if (params == nullptr) return E_INVALIDARG;
        Args a{params};
        switch (id) {
            case DISPID_Connecting:
                if (!a.Check(2) || !a.action(1)) break;
                OnConnecting(a.user(), *a.action(1));
                return S_OK;
            case DISPID_Command:
                if (!a.Check(2) || !a.textRef(1)) break;
                OnCommand(a.user(), *a.textRef(1));
                return S_OK;
            case DISPID_Connected:
                if (!a.Check(2) || !a.action(1)) break;
                OnConnected(a.user(), *a.action(1));
                return S_OK;
            case DISPID_Disconnected:
                if (!a.Check(1)) break;
                OnDisconnected(a.user());
                return S_OK;
            case DISPID_StateChange:
                if (!a.Check(3)) break;
                OnStateChange(a.user(), static_cast<SmtpUserStates>(a.value(1)),
                              static_cast<SmtpUserStates>(a.value(2)));
                return S_OK;
            case DISPID_VerifyAddress:
            case DISPID_ExpandAddress:
                if (!a.Check(3) || !a.variantRef(2)) break;
                if (id == DISPID_VerifyAddress) {
                    OnVerifyAddress(a.user(), a.text(1), *a.variantRef(2));
                } else {
                    OnExpandAddress(a.user(), a.text(1), *a.variantRef(2));
                }
                return S_OK;
            case DISPID_MailFrom:
            case DISPID_MailTo:
                if (!a.Check(3) || !a.textRef(1) || !a.action(2)) break;
                if (id == DISPID_MailFrom) {
                    OnMailFrom(a.user(), *a.textRef(1), *a.action(2));
                } else {
                    OnMailTo(a.user(), *a.textRef(1), *a.action(2));
                }
                return S_OK;
            case DISPID_MailReceived:
                if (!a.Check(2) || !a.action(1)) break;
                OnMailReceived(a.user(), *a.action(1));
                return S_OK;
            case DISPID_MailStart:
                if (!a.Check(1)) break;
                OnMailStart(a.user());
                return S_OK;
            case DISPID_MailReset:
                if (!a.Check(1)) break;
                OnMailReset(a.user());
                return S_OK;
            case DISPID_Authenticate:
                if (!a.Check(5) || !a.action(4)) break;
                OnAuthenticate(a.user(), a.text(1), a.text(2),
                               static_cast<SmtpAuthentications>(a.value(3)), *a.action(4));
                return S_OK;
            default:
                return DISP_E_MEMBERNOTFOUND;
        }
        return DISP_E_TYPEMISMATCH;
    }

  protected:
    ServerEventSink() = default;
    ~ServerEventSink() { Detach(); }
    ServerEventSink(const ServerEventSink&) = delete;
    ServerEventSink& operator=(const ServerEventSink&) = delete;

  private:
    // The arguments of one event in declared order (they arrive last-first).
    struct Args {
        DISPPARAMS* p;
        bool Check(UINT n) const { return p->cArgs == n && p->rgvarg != nullptr; }
        VARIANT& at(UINT i) const { return p->rgvarg[p->cArgs - 1 - i]; }
        ISmtpUser* user() const {
            const VARIANT& v = at(0);
            return v.vt == VT_DISPATCH ? static_cast<ISmtpUser*>(v.pdispVal) : nullptr;
        }
        LONG value(UINT i) const { return at(i).vt == VT_I4 ? at(i).lVal : 0; }
        BSTR text(UINT i) const { return at(i).vt == VT_BSTR ? at(i).bstrVal : nullptr; }
        SmtpActions* action(UINT i) const {
            return at(i).vt == (VT_BYREF | VT_I4) ? reinterpret_cast<SmtpActions*>(at(i).plVal)
                                                  : nullptr;
        }
        BSTR* textRef(UINT i) const {
            return at(i).vt == (VT_BYREF | VT_BSTR) ? at(i).pbstrVal : nullptr;
        }
        VARIANT* variantRef(UINT i) const {
            return at(i).vt == (VT_BYREF | VT_VARIANT) ? at(i).pvarVal : nullptr;
        }
    };

    ULONG refs_ = 0;
    ComPtr<IConnectionPoint> point_;
    DWORD cookie_ = 0;
};

}  // namespace ovt
