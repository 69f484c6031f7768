// The control's verb, the property frame it opens at design time, and its
// activation in place with a window of its own.
#include <new>
#include <string_view>

#include "control/control_ole.h"
#include "platform/com/snapshot_enumerator.h"
#include "platform/ui/dialog_window.h"

namespace ovt::control {

namespace {

// The control's one verb: "&Properties...", offered on the container's menu.
// Each verb handed out carries its own copy of the name.
struct VerbItems {
    using Item = const char16_t*;
    using Out = OLEVERB;
    static void Hold(const char16_t*) {}
    static void Drop(const char16_t*) {}
    static bool HandOut(const char16_t* verbName, OLEVERB* out) {
        std::u16string_view name = verbName;
        auto* text = static_cast<LPOLESTR>(CoTaskMemAlloc((name.size() + 1) * sizeof(OLECHAR)));
        if (text == nullptr) return false;
        name.copy(text, name.size());
        text[name.size()] = 0;
        *out = OLEVERB{OLEIVERB_PRIMARY, text, 0, OLEVERBATTRIB_ONCONTAINERMENU};
        return true;
    }
};
using VerbEnumerator = platform::SnapshotEnumerator<IEnumOLEVERB, IID_IEnumOLEVERB, VerbItems>;

}  // namespace

HRESULT ControlOle::EnumVerbs(IEnumOLEVERB** verbs) {
    if (verbs == nullptr) return E_POINTER;
    const char16_t* const names[] = {kPropertiesVerbName};
    return VerbEnumerator::Make(names, 0, verbs);
}

HRESULT ControlOle::DoVerb(LONG verb, LPMSG, IOleClientSite* activeSite, LONG, HWND parent,
                           LPCRECT position) {
    switch (verb) {
        case OLEIVERB_PRIMARY:
            if (ContainerInDesignMode(activeSite)) return ShowPropertyPages(parent);
            return ActivateInPlace(activeSite, parent, position);
        case OLEIVERB_PROPERTIES:
            return ShowPropertyPages(parent);
        case OLEIVERB_SHOW:
        case OLEIVERB_INPLACEACTIVATE:
            return ActivateInPlace(activeSite, parent, position);
        default:
            return verb > 0 ? OLEOBJ_S_INVALIDVERB : E_NOTIMPL;
    }
}

bool ControlOle::ContainerInDesignMode(IOleClientSite* activeSite) const {
    IOleClientSite* site = clientSite_ != nullptr ? clientSite_ : activeSite;
    if (site == nullptr) return false;
    IDispatch* ambient = nullptr;
    if (FAILED(site->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&ambient))) ||
        ambient == nullptr) {
        return false;
    }
    VARIANT value;
    VariantInit(&value);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    HRESULT hr = ambient->Invoke(DISPID_AMBIENT_USERMODE, IID_NULL, LOCALE_USER_DEFAULT,
                                 DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr);
    ambient->Release();
    if (SUCCEEDED(hr)) hr = VariantChangeType(&value, &value, 0, VT_BOOL);
    const bool designing = SUCCEEDED(hr) && value.boolVal == VARIANT_FALSE;
    VariantClear(&value);
    return designing;
}

HRESULT ControlOle::ShowPropertyPages(HWND parent) {
    CAUUID pages{};
    HRESULT hr = persistence_.GetPages(&pages);
    if (FAILED(hr)) return hr;
    IUnknown* self = controlling();
    hr = OleCreatePropertyFrame(parent, 0, 0, u"ovtSmtpServer", 1, &self, pages.cElems,
                                pages.pElems, LOCALE_USER_DEFAULT, 0, nullptr);
    CoTaskMemFree(pages.pElems);
    return hr;
}

HRESULT ControlOle::ActivateInPlace(IOleClientSite* activeSite, HWND parent, LPCRECT position) {
    if (window_ != nullptr) return S_OK;
    IOleClientSite* site = clientSite_ != nullptr ? clientSite_ : activeSite;
    if (site == nullptr) return E_UNEXPECTED;
    IOleInPlaceSite* inPlace = nullptr;
    if (FAILED(site->QueryInterface(IID_IOleInPlaceSite, reinterpret_cast<void**>(&inPlace))) ||
        inPlace == nullptr) {
        return E_FAIL;
    }
    if (inPlace->CanInPlaceActivate() != S_OK) {
        inPlace->Release();
        return E_FAIL;
    }
    HRESULT hr = inPlace->OnInPlaceActivate();
    if (FAILED(hr)) {
        inPlace->Release();
        return hr;
    }
    HWND container = nullptr;
    if (FAILED(inPlace->GetWindow(&container)) || container == nullptr) container = parent;
    IOleInPlaceFrame* frame = nullptr;
    IOleInPlaceUIWindow* document = nullptr;
    RECT placed{}, clip{};
    OLEINPLACEFRAMEINFO frameInfo{};
    frameInfo.cb = sizeof frameInfo;
    inPlace->GetWindowContext(&frame, &document, &placed, &clip, &frameInfo);
    if (frame != nullptr) frame->Release();
    if (document != nullptr) document->Release();
    if (position != nullptr) placed = *position;

    window_ = platform::CreateChildWindow(container, placed);
    if (window_ == nullptr) {
        inPlace->OnInPlaceDeactivate();
        inPlace->Release();
        return E_OUTOFMEMORY;
    }
    platform::ShowWindow(window_, SW_SHOW);
    inPlaceSite_ = inPlace;
    site->ShowObject();
    return S_OK;
}

// --- IOleWindow, IOleInPlaceObject, IOleInPlaceObjectWindowless ---

HRESULT ControlOle::GetWindow(HWND* window) {
    if (window == nullptr) return E_POINTER;
    *window = window_;
    return window_ != nullptr ? S_OK : E_FAIL;
}

HRESULT ControlOle::ContextSensitiveHelp(BOOL) {
    return E_NOTIMPL;
}

HRESULT ControlOle::InPlaceDeactivate() {
    if (window_ == nullptr) return S_OK;
    platform::DestroyWindow(window_);
    window_ = nullptr;
    IOleInPlaceSite* site = inPlaceSite_;
    inPlaceSite_ = nullptr;
    if (site != nullptr) {
        site->OnInPlaceDeactivate();
        site->Release();
    }
    return S_OK;
}

// The control never becomes active for its user interface: nothing to undo.
HRESULT ControlOle::UIDeactivate() {
    return S_OK;
}

HRESULT ControlOle::SetObjectRects(LPCRECT position, LPCRECT) {
    if (position == nullptr) return E_POINTER;
    if (window_ == nullptr) return E_UNEXPECTED;
    platform::MoveWindow(window_, *position);
    return S_OK;
}

HRESULT ControlOle::ReactivateAndUndo() {
    return E_NOTIMPL;
}
HRESULT ControlOle::OnWindowMessage(UINT, WPARAM, LPARAM, LRESULT*) {
    return E_NOTIMPL;
}
HRESULT ControlOle::GetDropTarget(IDropTarget**) {
    return E_NOTIMPL;
}

// --- IOleInPlaceActiveObject ---

HRESULT ControlOle::TranslateAccelerator(LPMSG) {
    return E_NOTIMPL;
}
HRESULT ControlOle::OnFrameWindowActivate(BOOL) {
    return E_NOTIMPL;
}
HRESULT ControlOle::OnDocWindowActivate(BOOL) {
    return E_NOTIMPL;
}
HRESULT ControlOle::ResizeBorder(LPCRECT, IOleInPlaceUIWindow*, BOOL) {
    return E_NOTIMPL;
}
HRESULT ControlOle::EnableModeless(BOOL) {
    return E_NOTIMPL;
}

}  // namespace ovt::control
