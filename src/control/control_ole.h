// The server control as a container sees it: embedding (IOleObject), its
// verbs, activation in place with a window of its own, its picture
// (IViewObject, IViewObject2, IViewObjectEx, IDataObject), its fixed size,
// and its persistence and property pages. Part of the server control: its
// IUnknown is the control's.
#pragma once

#include "control/control_state.h"
#include "control/persistence.h"
#include "ovt/ole.h"

namespace ovt::control {

// The control's miscellaneous status for its content: RECOMPOSEONRESIZE,
// CANTLINKINSIDE, INSIDEOUT, ACTIVATEWHENVISIBLE, INVISIBLEATRUNTIME and
// SETCLIENTSITEFIRST.
inline constexpr DWORD kControlMiscStatus = 132497;
// The control's size in pixels.
inline constexpr LONG kControlPixels = 32;
// The name of the control's one verb.
inline constexpr const char16_t* kPropertiesVerbName = u"&Properties...";

// Pixels to HIMETRIC (hundredths of a millimetre) at `dpi` dots per inch,
// rounded: (pixels * 2540 + dpi / 2) / dpi.
LONG PixelsToHimetric(LONG pixels, int dpi);
LONG HimetricToPixels(LONG himetric, int dpi);

class ControlOle final : public IViewObjectEx,
                         public IOleInPlaceObjectWindowless,
                         public IOleInPlaceActiveObject,
                         public IOleControl,
                         public IOleObject,
                         public IQuickActivate,
                         public IDataObject {
  public:
    // Takes the control's extent from the screen's resolution.
    explicit ControlOle(ControlState* control);
    ~ControlOle();
    ControlOle(const ControlOle&) = delete;
    ControlOle& operator=(const ControlOle&) = delete;

    // The interface pointer for riid, not yet counted; null for another.
    // Leading: the view, in-place, control, object and persistence interfaces,
    // answered before ISupportErrorInfo and IConnectionPointContainer.
    // Trailing: property pages, quick activation, storage and data, after them.
    void* FindLeading(REFIID riid);
    void* FindTrailing(REFIID riid);

    bool in_place_active() const { return window_ != nullptr; }

    // IUnknown: the control's.
    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IViewObject
    HRESULT Draw(DWORD aspect, LONG index, void* aspectInfo, DVTARGETDEVICE* device,
                 HDC targetDevice, HDC draw, LPCRECTL bounds, LPCRECTL windowBounds,
                 DrawContinueCallback keepDrawing, ULONG_PTR keepDrawingArgument) override;
    HRESULT GetColorSet(DWORD aspect, LONG index, void* aspectInfo, DVTARGETDEVICE* device,
                        HDC targetDevice, LOGPALETTE** colors) override;
    HRESULT Freeze(DWORD aspect, LONG index, void* aspectInfo, DWORD* freeze) override;
    HRESULT Unfreeze(DWORD freeze) override;
    HRESULT SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) override;
    HRESULT GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) override;
    // IViewObject2
    HRESULT GetExtent(DWORD aspect, LONG index, DVTARGETDEVICE* device, LPSIZEL size) override;
    // IViewObjectEx
    HRESULT GetRect(DWORD aspect, LPRECTL rect) override;
    HRESULT GetViewStatus(DWORD* status) override;
    HRESULT QueryHitPoint(DWORD aspect, LPCRECT bounds, POINT location, LONG closeHint,
                          DWORD* hitResult) override;
    HRESULT QueryHitRect(DWORD aspect, LPCRECT bounds, LPCRECT location, LONG closeHint,
                         DWORD* hitResult) override;
    HRESULT GetNaturalExtent(DWORD aspect, LONG index, DVTARGETDEVICE* device, HDC targetDevice,
                             DVEXTENTINFO* info, LPSIZEL size) override;

    // IOleWindow
    HRESULT GetWindow(HWND* window) override;
    HRESULT ContextSensitiveHelp(BOOL enterMode) override;
    // IOleInPlaceObject
    HRESULT InPlaceDeactivate() override;
    HRESULT UIDeactivate() override;
    HRESULT SetObjectRects(LPCRECT position, LPCRECT clip) override;
    HRESULT ReactivateAndUndo() override;
    // IOleInPlaceObjectWindowless
    HRESULT OnWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    HRESULT GetDropTarget(IDropTarget** target) override;

    // IOleInPlaceActiveObject
    HRESULT TranslateAccelerator(LPMSG msg) override;
    HRESULT OnFrameWindowActivate(BOOL activate) override;
    HRESULT OnDocWindowActivate(BOOL activate) override;
    HRESULT ResizeBorder(LPCRECT border, IOleInPlaceUIWindow* window, BOOL frameWindow) override;
    HRESULT EnableModeless(BOOL enable) override;

    // IOleControl
    HRESULT GetControlInfo(CONTROLINFO* info) override;
    HRESULT OnMnemonic(MSG* msg) override;
    HRESULT OnAmbientPropertyChange(DISPID id) override;
    HRESULT FreezeEvents(BOOL freeze) override;

    // IOleObject
    HRESULT SetClientSite(IOleClientSite* site) override;
    HRESULT GetClientSite(IOleClientSite** site) override;
    HRESULT SetHostNames(LPCOLESTR containerApp, LPCOLESTR containerObject) override;
    HRESULT Close(DWORD saveOption) override;
    HRESULT SetMoniker(DWORD which, IMoniker* moniker) override;
    HRESULT GetMoniker(DWORD assign, DWORD which, IMoniker** moniker) override;
    HRESULT InitFromData(IDataObject* data, BOOL creation, DWORD reserved) override;
    HRESULT GetClipboardData(DWORD reserved, IDataObject** data) override;
    HRESULT DoVerb(LONG verb, LPMSG msg, IOleClientSite* activeSite, LONG index, HWND parent,
                   LPCRECT position) override;
    HRESULT EnumVerbs(IEnumOLEVERB** verbs) override;
    HRESULT Update() override;
    HRESULT IsUpToDate() override;
    HRESULT GetUserClassID(CLSID* clsid) override;
    HRESULT GetUserType(DWORD form, LPOLESTR* userType) override;
    HRESULT SetExtent(DWORD aspect, SIZEL* size) override;
    HRESULT GetExtent(DWORD aspect, SIZEL* size) override;
    HRESULT Advise(IAdviseSink* sink, DWORD* connection) override;
    HRESULT Unadvise(DWORD connection) override;
    HRESULT EnumAdvise(IEnumSTATDATA** advise) override;
    HRESULT GetMiscStatus(DWORD aspect, DWORD* status) override;
    HRESULT SetColorScheme(LOGPALETTE* palette) override;

    // IQuickActivate
    HRESULT QuickActivate(QACONTAINER* container, QACONTROL* control) override;
    HRESULT SetContentExtent(LPSIZEL size) override;
    HRESULT GetContentExtent(LPSIZEL size) override;

    // IDataObject
    HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) override;
    HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) override;
    HRESULT QueryGetData(FORMATETC* format) override;
    HRESULT GetCanonicalFormatEtc(FORMATETC* format, FORMATETC* canonical) override;
    HRESULT SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) override;
    HRESULT EnumFormatEtc(DWORD direction, IEnumFORMATETC** formats) override;
    HRESULT DAdvise(FORMATETC* format, DWORD flags, IAdviseSink* sink, DWORD* connection) override;
    HRESULT DUnadvise(DWORD connection) override;
    HRESULT EnumDAdvise(IEnumSTATDATA** advise) override;

  private:
    IUnknown* controlling() const;
    // Whether the container is being designed: its ambient UserMode reads
    // false. A container without that property is taken to be running.
    bool ContainerInDesignMode(IOleClientSite* activeSite) const;
    HRESULT ShowPropertyPages(HWND parent);
    HRESULT ActivateInPlace(IOleClientSite* activeSite, HWND parent, LPCRECT position);

    ControlState* control_;
    ControlPersistence persistence_;
    SIZEL extent_{};
    IOleClientSite* clientSite_ = nullptr;
    IOleInPlaceSite* inPlaceSite_ = nullptr;
    HWND window_ = nullptr;
};

}  // namespace ovt::control
