// The control's embedding: its IUnknown, size, status, client site, and the
// members that have nothing to do for this control.
#include "control/control_ole.h"

#include "platform/ui/dialog_window.h"
#include "platform/ui/drawing_surface.h"

namespace ovt::control {

LONG PixelsToHimetric(LONG pixels, int dpi) {
    if (dpi <= 0) return 0;
    return (pixels * 2540 + dpi / 2) / dpi;
}

LONG HimetricToPixels(LONG himetric, int dpi) {
    return (himetric * dpi + 1270) / 2540;
}

ControlOle::ControlOle(ControlState* control) : control_(control), persistence_(control) {
    HDC screen = platform::GetDC(nullptr);
    extent_.cx =
        PixelsToHimetric(kControlPixels, platform::GetDeviceCaps(screen, platform::LOGPIXELSX));
    extent_.cy =
        PixelsToHimetric(kControlPixels, platform::GetDeviceCaps(screen, platform::LOGPIXELSY));
    platform::ReleaseDC(nullptr, screen);
}

ControlOle::~ControlOle() {
    // The control is going: its window goes with it, without a word to the site.
    if (window_ != nullptr) platform::DestroyWindow(window_);
    if (inPlaceSite_ != nullptr) inPlaceSite_->Release();
    if (clientSite_ != nullptr) clientSite_->Release();
}

IUnknown* ControlOle::controlling() const {
    return control_->control_interface();
}

void* ControlOle::FindLeading(REFIID riid) {
    if (riid == IID_IViewObjectEx || riid == IID_IViewObject2 || riid == IID_IViewObject) {
        return static_cast<IViewObjectEx*>(this);
    }
    if (riid == IID_IOleInPlaceObjectWindowless || riid == IID_IOleInPlaceObject ||
        riid == IID_IOleWindow) {
        return static_cast<IOleInPlaceObjectWindowless*>(this);
    }
    if (riid == IID_IOleInPlaceActiveObject) return static_cast<IOleInPlaceActiveObject*>(this);
    if (riid == IID_IOleControl) return static_cast<IOleControl*>(this);
    if (riid == IID_IOleObject) return static_cast<IOleObject*>(this);
    return persistence_.FindLeading(riid);
}

void* ControlOle::FindTrailing(REFIID riid) {
    if (riid == IID_ISpecifyPropertyPages) return persistence_.FindTrailing(riid);
    if (riid == IID_IQuickActivate) return static_cast<IQuickActivate*>(this);
    if (riid == IID_IPersistStorage) return persistence_.FindTrailing(riid);
    if (riid == IID_IDataObject) return static_cast<IDataObject*>(this);
    return nullptr;
}

HRESULT ControlOle::QueryInterface(REFIID riid, void** object) {
    return controlling()->QueryInterface(riid, object);
}
ULONG ControlOle::AddRef() {
    return controlling()->AddRef();
}
ULONG ControlOle::Release() {
    return controlling()->Release();
}

// --- IOleObject ---

HRESULT ControlOle::SetClientSite(IOleClientSite* site) {
    if (site != nullptr) site->AddRef();
    if (clientSite_ != nullptr) clientSite_->Release();
    clientSite_ = site;
    return S_OK;
}

HRESULT ControlOle::GetClientSite(IOleClientSite** site) {
    if (site == nullptr) return E_POINTER;
    *site = clientSite_;
    if (clientSite_ != nullptr) clientSite_->AddRef();
    return S_OK;
}

HRESULT ControlOle::SetHostNames(LPCOLESTR, LPCOLESTR) {
    return E_NOTIMPL;
}

HRESULT ControlOle::Close(DWORD saveOption) {
    InPlaceDeactivate();
    if (saveOption != OLECLOSE_NOSAVE && control_->dirty() && clientSite_ != nullptr) {
        clientSite_->SaveObject();
    }
    return S_OK;
}

HRESULT ControlOle::SetMoniker(DWORD, IMoniker*) {
    return E_NOTIMPL;
}
HRESULT ControlOle::GetMoniker(DWORD, DWORD, IMoniker**) {
    return E_NOTIMPL;
}
HRESULT ControlOle::InitFromData(IDataObject*, BOOL, DWORD) {
    return E_NOTIMPL;
}
HRESULT ControlOle::GetClipboardData(DWORD, IDataObject**) {
    return E_NOTIMPL;
}
HRESULT ControlOle::Update() {
    return E_NOTIMPL;
}
HRESULT ControlOle::IsUpToDate() {
    return E_NOTIMPL;
}

HRESULT ControlOle::GetUserClassID(CLSID* clsid) {
    if (clsid == nullptr) return E_POINTER;
    *clsid = CLSID_ovtSmtpServer;
    return S_OK;
}

HRESULT ControlOle::GetUserType(DWORD, LPOLESTR*) {
    return E_NOTIMPL;
}

// The control keeps its size: another is refused, the same one accepted.
HRESULT ControlOle::SetExtent(DWORD aspect, SIZEL* size) {
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    if (size == nullptr) return E_POINTER;
    return size->cx == extent_.cx && size->cy == extent_.cy ? S_OK : E_FAIL;
}

HRESULT ControlOle::GetExtent(DWORD aspect, SIZEL* size) {
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    if (size == nullptr) return E_POINTER;
    *size = extent_;
    return S_OK;
}

HRESULT ControlOle::Advise(IAdviseSink*, DWORD*) {
    return E_NOTIMPL;
}
HRESULT ControlOle::Unadvise(DWORD) {
    return E_NOTIMPL;
}
HRESULT ControlOle::EnumAdvise(IEnumSTATDATA**) {
    return E_NOTIMPL;
}

HRESULT ControlOle::GetMiscStatus(DWORD aspect, DWORD* status) {
    if (status == nullptr) return E_POINTER;
    *status = aspect == DVASPECT_CONTENT ? kControlMiscStatus : 0;
    return S_OK;
}

HRESULT ControlOle::SetColorScheme(LOGPALETTE*) {
    return E_NOTIMPL;
}

// --- IOleControl ---

HRESULT ControlOle::GetControlInfo(CONTROLINFO*) {
    return E_NOTIMPL;
}
HRESULT ControlOle::OnMnemonic(MSG*) {
    return E_NOTIMPL;
}
// The one ambient property the control uses, UserMode, is read when a verb
// runs, so a change needs nothing done.
HRESULT ControlOle::OnAmbientPropertyChange(DISPID) {
    return S_OK;
}
HRESULT ControlOle::FreezeEvents(BOOL) {
    return E_NOTIMPL;
}

// --- IQuickActivate ---

HRESULT ControlOle::QuickActivate(QACONTAINER*, QACONTROL*) {
    return E_NOTIMPL;
}
HRESULT ControlOle::SetContentExtent(LPSIZEL size) {
    return SetExtent(DVASPECT_CONTENT, size);
}
HRESULT ControlOle::GetContentExtent(LPSIZEL size) {
    return GetExtent(DVASPECT_CONTENT, size);
}

}  // namespace ovt::control
