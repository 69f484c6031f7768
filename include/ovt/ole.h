// Control hosting: the interfaces a container uses to embed, activate, draw,
// persist and edit the server control, and the property-page interfaces.
//
// Windows, drawing contexts and bitmaps are those of the component's headless
// shell services: a window is a node of an in-memory window model, a drawing
// context draws onto an in-memory surface of 32-bit pixels.
#pragma once

#include "ovt/storage.h"
#include "ovt/unknwn.h"

// These three types are declared here but not defined, so code that has just this header can hold,
// compare and pass their pointers but cannot read a field or take a size. HWND, HDC and HBITMAP
// are distinct pointer types that the compiler keeps apart, whereas HACCEL, HMENU and HOLEMENU are
// all void* and can be mixed up silently.
struct OvtWindow;         // a window of the headless window model
struct OvtDeviceContext;  // a drawing context
struct OvtBitmap;         // a bitmap
using HWND = OvtWindow*;
using HDC = OvtDeviceContext*;
using HBITMAP = OvtBitmap*;
using HACCEL = void*;
using HMENU = void*;
using HOLEMENU = void*;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using ULONG_PTR = uintptr_t;
using CLIPFORMAT = WORD;

struct POINT {
    LONG x;
    LONG y;
};
// Same fields as POINT but an unrelated type, so a value is copied field by field. SIZE and SIZEL,
// in contrast, are one type under two names.
struct POINTL {
    LONG x;
    LONG y;
};
struct SIZE {
    LONG cx;
    LONG cy;
};
using SIZEL = SIZE;
using LPSIZEL = SIZEL*;
// By the Windows convention right and bottom lie just outside the area, so left 10 and right 110
// make a width of 100. Under its alias BORDERWIDTHS the same fields are thicknesses instead: top
// 30 and bottom 20 reserve 50 rows in total.
struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
struct RECTL {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
using LPRECT = RECT*;
using LPCRECT = const RECT*;
using LPRECTL = RECTL*;
using LPCRECTL = const RECTL*;
using BORDERWIDTHS = RECT;
using LPCBORDERWIDTHS = const RECT*;

struct MSG {
    HWND hwnd;
    UINT message;
    // Both parameters are as wide as a pointer and their meaning depends on `message`; narrowing
    // them to 32 bits would lose an address on a 64-bit platform.
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
using LPMSG = MSG*;

struct OLEVERB {
    // Zero and positive numbers are the object's own verbs; negative ones are the predefined
    // OLEIVERB_ values below.
    LONG lVerb;
    LPOLESTR lpszVerbName;  // task memory, freed by the caller with CoTaskMemFree
    DWORD fuFlags;
    DWORD grfAttribs;
};

// A counted array of GUIDs in task memory (pElems freed with CoTaskMemFree).
struct CAUUID {
    // The number of GUIDs at pElems. A container can pass the pair from
    // ISpecifyPropertyPages::GetPages on as pageCount and pages of OleCreatePropertyFrame, then
    // free the array.
    ULONG cElems;
    GUID* pElems;
};

// What a property page tells its frame; the strings are task memory.
struct PROPPAGEINFO {
    ULONG cb;
    LPOLESTR pszTitle;
    SIZE size;  // pixels
    LPOLESTR pszDocString;
    LPOLESTR pszHelpFile;
    DWORD dwHelpContext;
};

struct OLEINPLACEFRAMEINFO {
    UINT cb;
    ovt::BOOL fMDIApp;
    HWND hwndFrame;
    HACCEL haccel;
    UINT cAccelEntries;
};

struct OLEMENUGROUPWIDTHS {
    // Menu counts for six alternating groups: the container fills 0, 2 and 4 in InsertMenus, the
    // object 1, 3 and 5. If the container reports 1, 0, 2, 0, 1, 0 and the object inserts two
    // menus in group 1, they take positions 1 and 2 and the container's next group starts at
    // position 3.
    LONG width[6];
};

struct CONTROLINFO {
    ULONG cb;
    HACCEL hAccel;
    USHORT cAccel;
    DWORD dwFlags;
};

// Named so that the signatures below compile. With no layout here, an implementation can test such
// a pointer for null or pass it along, but not read through it.
struct DVTARGETDEVICE;
struct LOGPALETTE;
struct DVEXTENTINFO;
struct QACONTAINER;
struct QACONTROL;

// A request for data. Here tymed is a mask of acceptable media, so TYMED_HGLOBAL | TYMED_GDI (17)
// lets the source choose, while the STGMEDIUM that comes back names the single medium used. An
// lindex of -1 means the whole object.
struct FORMATETC {
    CLIPFORMAT cfFormat;
    DVTARGETDEVICE* ptd;
    DWORD dwAspect;
    LONG lindex;
    DWORD tymed;
};

struct STGMEDIUM {
    DWORD tymed;
    // tymed tells which member is valid: TYMED_GDI hBitmap, TYMED_HGLOBAL hGlobal, TYMED_ISTREAM
    // pstm, TYMED_ISTORAGE pstg, and so on. Set it together with the member, because reading
    // another one reinterprets the same bytes.
    union {
        HBITMAP hBitmap;
        void* hMetaFilePict;
        void* hEnhMetaFile;
        void* hGlobal;
        LPOLESTR lpszFileName;
        IStream* pstm;
        IStorage* pstg;
    };
    // Null when the receiver owns the data itself. It must be initialised even when unused, since
    // ReleaseStgMedium decides by it.
    IUnknown* pUnkForRelease;
};

// Releases a medium and empties it: pUnkForRelease when it is set (the
// owner frees the data then), otherwise its stream or storage.
void ReleaseStgMedium(STGMEDIUM* medium);

// The header of a device-independent bitmap, as CF_DIB data begins.
struct BITMAPINFOHEADER {
    // The size of this header in bytes, 40 for the fields declared here; readers use it to find
    // what follows the header.
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;  // positive: rows bottom-up
    WORD biPlanes;
    // Bits per pixel, which also fix the row length, as rows are padded to 4 bytes: 3 pixels at 24
    // bits take 9 bytes and are stored as 12, while at 32 bits they take 12 and need no padding.
    WORD biBitCount;
    DWORD biCompression;
    // Row length times number of rows: 10 by 5 pixels at 32 bits give 40 * 5 = 200. It may be zero
    // for BI_RGB, so a reader should be ready to compute it.
    DWORD biSizeImage;
    // Resolution per metre, not per inch: 96 dots per inch is about 3780.
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
constexpr DWORD BI_RGB = 0;

// Aspects.
constexpr DWORD DVASPECT_CONTENT = 1;
// Aspects are separate bits. IViewObject::SetAdvise takes a mask of them, such as content and icon
// together (5), while a Draw call names one.
constexpr DWORD DVASPECT_THUMBNAIL = 2;
constexpr DWORD DVASPECT_ICON = 4;
constexpr DWORD DVASPECT_DOCPRINT = 8;
// This and DVASPECT_TRANSPARENT serve drawing in two passes through IViewObjectEx: opaque parts
// front to back, then the rest back to front, which avoids flicker.
constexpr DWORD DVASPECT_OPAQUE = 16;
constexpr DWORD DVASPECT_TRANSPARENT = 32;

// Clipboard formats and media.
constexpr CLIPFORMAT CF_BITMAP = 2;
// A memory block that starts with a BITMAPINFOHEADER and goes with TYMED_HGLOBAL; CF_BITMAP is a
// bitmap handle and goes with TYMED_GDI.
constexpr CLIPFORMAT CF_DIB = 8;
constexpr DWORD TYMED_NULL = 0;
constexpr DWORD TYMED_HGLOBAL = 1;
constexpr DWORD TYMED_FILE = 2;
constexpr DWORD TYMED_ISTREAM = 4;
constexpr DWORD TYMED_ISTORAGE = 8;
constexpr DWORD TYMED_GDI = 16;
constexpr DWORD TYMED_MFPICT = 32;
constexpr DWORD TYMED_ENHMF = 64;

// Miscellaneous status bits of an object.
constexpr DWORD OLEMISC_RECOMPOSEONRESIZE = 0x1;
constexpr DWORD OLEMISC_CANTLINKINSIDE = 0x10;
// The object can be active in place without taking over menus and toolbars.
// OLEMISC_ACTIVATEWHENVISIBLE adds the wish to be activated whenever it is shown.
constexpr DWORD OLEMISC_INSIDEOUT = 0x80;
constexpr DWORD OLEMISC_ACTIVATEWHENVISIBLE = 0x100;
constexpr DWORD OLEMISC_INVISIBLEATRUNTIME = 0x400;
// Asks the container to call SetClientSite before it loads or initialises the object, so that
// ambient properties can be read during that step.
constexpr DWORD OLEMISC_SETCLIENTSITEFIRST = 0x20000;

// Verbs.
constexpr LONG OLEIVERB_PRIMARY = 0;
constexpr LONG OLEIVERB_SHOW = -1;
constexpr LONG OLEIVERB_OPEN = -2;
constexpr LONG OLEIVERB_HIDE = -3;
// Activates in place and also takes menus, toolbars and keyboard focus; OLEIVERB_INPLACEACTIVATE
// stops short of that user interface.
constexpr LONG OLEIVERB_UIACTIVATE = -4;
constexpr LONG OLEIVERB_INPLACEACTIVATE = -5;
constexpr LONG OLEIVERB_DISCARDUNDOSTATE = -6;
constexpr LONG OLEIVERB_PROPERTIES = -7;
constexpr DWORD OLEVERBATTRIB_NEVERDIRTIES = 1;
constexpr DWORD OLEVERBATTRIB_ONCONTAINERMENU = 2;

constexpr DWORD OLECLOSE_SAVEIFDIRTY = 0;
constexpr DWORD OLECLOSE_NOSAVE = 1;
constexpr DWORD OLECLOSE_PROMPTSAVE = 2;

// View status bits.
constexpr DWORD VIEWSTATUS_OPAQUE = 1;
// Refines VIEWSTATUS_OPAQUE: the opaque background is also a single solid colour.
constexpr DWORD VIEWSTATUS_SOLIDBKGND = 2;

// Property page status, for IPropertyPageSite::OnStatusChange.
constexpr DWORD PROPPAGESTATUS_DIRTY = 0x1;
constexpr DWORD PROPPAGESTATUS_VALIDATE = 0x2;
constexpr DWORD PROPPAGESTATUS_CLEAN = 0x4;

// Help viewer command: a context-sensitive popup.
constexpr uint32_t HELP_CONTEXTPOPUP = 0x0008;

// Show commands (IPropertyPage::Show).
constexpr UINT SW_HIDE = 0;
constexpr UINT SW_SHOWNORMAL = 1;
constexpr UINT SW_SHOW = 5;

// This and the next code have the top bit clear, so FAILED lets them through. OLE_S_USEREG sends
// the caller to the registry for the answer; compare with S_OK before using an out parameter.
constexpr HRESULT OLE_S_USEREG = MakeResult(0x00040000);
constexpr HRESULT OLEOBJ_S_INVALIDVERB = MakeResult(0x00040180);
constexpr HRESULT OLE_E_ADVISENOTSUPPORTED = MakeResult(0x80040003);
constexpr HRESULT OLE_E_NOTRUNNING = MakeResult(0x80040005);
// The DV_E_ codes tell which part of a request was refused: the format as a whole, or its lindex,
// tymed or dwAspect field.
constexpr HRESULT DV_E_FORMATETC = MakeResult(0x80040064);
constexpr HRESULT DV_E_LINDEX = MakeResult(0x80040068);
constexpr HRESULT DV_E_TYMED = MakeResult(0x80040069);
constexpr HRESULT DV_E_DVASPECT = MakeResult(0x8004006B);

// An interface that is just named here cannot be called, not even for AddRef or Release.
// IDataObject and IOleInPlaceActiveObject are named early because signatures above their
// definitions use them.
struct IMoniker;
struct IAdviseSink;
struct IEnumSTATDATA;
struct IEnumFORMATETC;
struct IOleContainer;
struct IDropTarget;
struct IDataObject;
struct IOleInPlaceActiveObject;

// In this and the other interfaces the order of the virtual methods is the binary contract with
// separately built hosts and libraries. Inserting or reordering a method shifts the later slots,
// and callers would reach the wrong function.
struct IEnumOLEVERB : IUnknown {
    // Gives up to `count` verbs and returns S_FALSE when fewer are left: asking for 10 with 3
    // remaining yields 3. `fetched` may be null just when `count` is 1.
    virtual HRESULT Next(ULONG count, OLEVERB* verbs, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumOLEVERB** copy) = 0;
    OVT_INTERFACE_DESTRUCTOR(IEnumOLEVERB)
};

struct IOleClientSite : IUnknown {
    virtual HRESULT SaveObject() = 0;
    virtual HRESULT GetMoniker(DWORD assign, DWORD which, IMoniker** moniker) = 0;
    virtual HRESULT GetContainer(IOleContainer** container) = 0;
    virtual HRESULT ShowObject() = 0;
    virtual HRESULT OnShowWindow(ovt::BOOL show) = 0;
    virtual HRESULT RequestNewObjectLayout() = 0;
    OVT_INTERFACE_DESTRUCTOR(IOleClientSite)
};

struct IOleObject : IUnknown {
    virtual HRESULT SetClientSite(IOleClientSite* site) = 0;
    virtual HRESULT GetClientSite(IOleClientSite** site) = 0;
    virtual HRESULT SetHostNames(LPCOLESTR containerApp, LPCOLESTR containerObject) = 0;
    virtual HRESULT Close(DWORD saveOption) = 0;
    virtual HRESULT SetMoniker(DWORD which, IMoniker* moniker) = 0;
    virtual HRESULT GetMoniker(DWORD assign, DWORD which, IMoniker** moniker) = 0;
    virtual HRESULT InitFromData(IDataObject* data, ovt::BOOL creation, DWORD reserved) = 0;
    virtual HRESULT GetClipboardData(DWORD reserved, IDataObject** data) = 0;
    virtual HRESULT DoVerb(LONG verb, LPMSG msg, IOleClientSite* activeSite, LONG index,
                           HWND parent, LPCRECT position) = 0;
    virtual HRESULT EnumVerbs(IEnumOLEVERB** verbs) = 0;
    virtual HRESULT Update() = 0;
    virtual HRESULT IsUpToDate() = 0;
    virtual HRESULT GetUserClassID(CLSID* clsid) = 0;
    virtual HRESULT GetUserType(DWORD form, LPOLESTR* userType) = 0;
    virtual HRESULT SetExtent(DWORD aspect, SIZEL* size) = 0;
    virtual HRESULT GetExtent(DWORD aspect, SIZEL* size) = 0;
    virtual HRESULT Advise(IAdviseSink* sink, DWORD* connection) = 0;
    virtual HRESULT Unadvise(DWORD connection) = 0;
    virtual HRESULT EnumAdvise(IEnumSTATDATA** advise) = 0;
    virtual HRESULT GetMiscStatus(DWORD aspect, DWORD* status) = 0;
    virtual HRESULT SetColorScheme(LOGPALETTE* palette) = 0;
    OVT_INTERFACE_DESTRUCTOR(IOleObject)
};

struct IOleWindow : IUnknown {
    virtual HRESULT GetWindow(HWND* window) = 0;
    virtual HRESULT ContextSensitiveHelp(ovt::BOOL enterMode) = 0;
    OVT_INTERFACE_DESTRUCTOR(IOleWindow)
};

struct IOleInPlaceUIWindow : IOleWindow {
    virtual HRESULT GetBorder(LPRECT border) = 0;
    // Asks whether the space could be had and reserves nothing; SetBorderSpace takes it. Null
    // widths there mean that the object wants no tools of its own and the container may keep its
    // own.
    virtual HRESULT RequestBorderSpace(LPCBORDERWIDTHS widths) = 0;
    virtual HRESULT SetBorderSpace(LPCBORDERWIDTHS widths) = 0;
    virtual HRESULT SetActiveObject(IOleInPlaceActiveObject* object, LPCOLESTR name) = 0;
    OVT_INTERFACE_DESTRUCTOR(IOleInPlaceUIWindow)
};

struct IOleInPlaceFrame : IOleInPlaceUIWindow {
    virtual HRESULT InsertMenus(HMENU shared, OLEMENUGROUPWIDTHS* widths) = 0;
    virtual HRESULT SetMenu(HMENU shared, HOLEMENU descriptor, HWND activeObject) = 0;
    virtual HRESULT RemoveMenus(HMENU shared) = 0;
    virtual HRESULT SetStatusText(LPCOLESTR text) = 0;
    virtual HRESULT EnableModeless(ovt::BOOL enable) = 0;
    virtual HRESULT TranslateAccelerator(LPMSG msg, WORD id) = 0;
    OVT_INTERFACE_DESTRUCTOR(IOleInPlaceFrame)
};

struct IOleInPlaceSite : IOleWindow {
    virtual HRESULT CanInPlaceActivate() = 0;
    virtual HRESULT OnInPlaceActivate() = 0;
    virtual HRESULT OnUIActivate() = 0;
    virtual HRESULT GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document,
                                     LPRECT position, LPRECT clip,
                                     OLEINPLACEFRAMEINFO* frameInfo) = 0;
    virtual HRESULT Scroll(SIZE extent) = 0;
    virtual HRESULT OnUIDeactivate(ovt::BOOL undoable) = 0;
    virtual HRESULT OnInPlaceDeactivate() = 0;
    virtual HRESULT DiscardUndoState() = 0;
    virtual HRESULT DeactivateAndUndo() = 0;
    virtual HRESULT OnPosRectChange(LPCRECT position) = 0;
    OVT_INTERFACE_DESTRUCTOR(IOleInPlaceSite)
};

struct IOleInPlaceObject : IOleWindow {
    virtual HRESULT InPlaceDeactivate() = 0;
    virtual HRESULT UIDeactivate() = 0;
    // `position` gives place and size, `clip` what may be seen: with position 0 to 200 and clip 50
    // to 120, the object stays 200 wide and shows columns 50 to 119.
    virtual HRESULT SetObjectRects(LPCRECT position, LPCRECT clip) = 0;
    virtual HRESULT ReactivateAndUndo() = 0;
    OVT_INTERFACE_DESTRUCTOR(IOleInPlaceObject)
};

struct IOleInPlaceObjectWindowless : IOleInPlaceObject {
    // The message's own answer goes to `result`; the HRESULT tells whether it was handled, with
    // S_FALSE leaving default handling to the container.
    virtual HRESULT OnWindowMessage(UINT message, WPARAM wParam, LPARAM lParam,
                                    LRESULT* result) = 0;
    virtual HRESULT GetDropTarget(IDropTarget** target) = 0;
    OVT_INTERFACE_DESTRUCTOR(IOleInPlaceObjectWindowless)
};

struct IOleInPlaceActiveObject : IOleWindow {
    virtual HRESULT TranslateAccelerator(LPMSG msg) = 0;
    virtual HRESULT OnFrameWindowActivate(ovt::BOOL activate) = 0;
    virtual HRESULT OnDocWindowActivate(ovt::BOOL activate) = 0;
    virtual HRESULT ResizeBorder(LPCRECT border, IOleInPlaceUIWindow* window,
                                 ovt::BOOL frameWindow) = 0;
    virtual HRESULT EnableModeless(ovt::BOOL enable) = 0;
    OVT_INTERFACE_DESTRUCTOR(IOleInPlaceActiveObject)
};

struct IOleControl : IUnknown {
    virtual HRESULT GetControlInfo(CONTROLINFO* info) = 0;
    virtual HRESULT OnMnemonic(MSG* msg) = 0;
    virtual HRESULT OnAmbientPropertyChange(DISPID id) = 0;
    virtual HRESULT FreezeEvents(ovt::BOOL freeze) = 0;
    OVT_INTERFACE_DESTRUCTOR(IOleControl)
};

using DrawContinueCallback = ovt::BOOL (*)(ULONG_PTR);

struct IViewObject : IUnknown {
    // `keepDrawing` may be null; otherwise a long drawing calls it now and then with
    // `keepDrawingArgument` unchanged and stops when it returns FALSE.
    virtual HRESULT Draw(DWORD aspect, LONG index, void* aspectInfo, DVTARGETDEVICE* device,
                         HDC targetDevice, HDC draw, LPCRECTL bounds, LPCRECTL windowBounds,
                         DrawContinueCallback keepDrawing, ULONG_PTR keepDrawingArgument) = 0;
    virtual HRESULT GetColorSet(DWORD aspect, LONG index, void* aspectInfo, DVTARGETDEVICE* device,
                                HDC targetDevice, LOGPALETTE** colors) = 0;
    virtual HRESULT Freeze(DWORD aspect, LONG index, void* aspectInfo, DWORD* freeze) = 0;
    virtual HRESULT Unfreeze(DWORD freeze) = 0;
    // One sink is held at a time: a new one replaces the old, and null ends the notifications.
    virtual HRESULT SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) = 0;
    virtual HRESULT GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) = 0;
    OVT_INTERFACE_DESTRUCTOR(IViewObject)
};

// Derivation appends methods, so one object pointer can serve the three view interfaces, but
// QueryInterface must still recognise the identifier of each.
struct IViewObject2 : IViewObject {
    virtual HRESULT GetExtent(DWORD aspect, LONG index, DVTARGETDEVICE* device, LPSIZEL size) = 0;
    OVT_INTERFACE_DESTRUCTOR(IViewObject2)
};

struct IViewObjectEx : IViewObject2 {
    virtual HRESULT GetRect(DWORD aspect, LPRECTL rect) = 0;
    virtual HRESULT GetViewStatus(DWORD* status) = 0;
    virtual HRESULT QueryHitPoint(DWORD aspect, LPCRECT bounds, POINT location, LONG closeHint,
                                  DWORD* hitResult) = 0;
    virtual HRESULT QueryHitRect(DWORD aspect, LPCRECT bounds, LPCRECT location, LONG closeHint,
                                 DWORD* hitResult) = 0;
    virtual HRESULT GetNaturalExtent(DWORD aspect, LONG index, DVTARGETDEVICE* device,
                                     HDC targetDevice, DVEXTENTINFO* info, LPSIZEL size) = 0;
    OVT_INTERFACE_DESTRUCTOR(IViewObjectEx)
};

struct IDataObject : IUnknown {
    virtual HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) = 0;
    virtual HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) = 0;
    virtual HRESULT QueryGetData(FORMATETC* format) = 0;
    virtual HRESULT GetCanonicalFormatEtc(FORMATETC* format, FORMATETC* canonical) = 0;
    virtual HRESULT SetData(FORMATETC* format, STGMEDIUM* medium, ovt::BOOL release) = 0;
    virtual HRESULT EnumFormatEtc(DWORD direction, IEnumFORMATETC** formats) = 0;
    virtual HRESULT DAdvise(FORMATETC* format, DWORD flags, IAdviseSink* sink,
                            DWORD* connection) = 0;
    virtual HRESULT DUnadvise(DWORD connection) = 0;
    virtual HRESULT EnumDAdvise(IEnumSTATDATA** advise) = 0;
    OVT_INTERFACE_DESTRUCTOR(IDataObject)
};

struct IQuickActivate : IUnknown {
    virtual HRESULT QuickActivate(QACONTAINER* container, QACONTROL* control) = 0;
    virtual HRESULT SetContentExtent(LPSIZEL size) = 0;
    virtual HRESULT GetContentExtent(LPSIZEL size) = 0;
    OVT_INTERFACE_DESTRUCTOR(IQuickActivate)
};

struct IPersist : IUnknown {
    virtual HRESULT GetClassID(CLSID* clsid) = 0;
    OVT_INTERFACE_DESTRUCTOR(IPersist)
};

struct IPersistStreamInit : IPersist {
    virtual HRESULT IsDirty() = 0;
    virtual HRESULT Load(IStream* stream) = 0;
    virtual HRESULT Save(IStream* stream, ovt::BOOL clearDirty) = 0;
    virtual HRESULT GetSizeMax(ULARGE_INTEGER* size) = 0;
    virtual HRESULT InitNew() = 0;
    OVT_INTERFACE_DESTRUCTOR(IPersistStreamInit)
};

struct IPersistStorage : IPersist {
    virtual HRESULT IsDirty() = 0;
    virtual HRESULT InitNew(IStorage* storage) = 0;
    virtual HRESULT Load(IStorage* storage) = 0;
    virtual HRESULT Save(IStorage* storage, ovt::BOOL sameAsLoad) = 0;
    virtual HRESULT SaveCompleted(IStorage* storage) = 0;
    virtual HRESULT HandsOffStorage() = 0;
    OVT_INTERFACE_DESTRUCTOR(IPersistStorage)
};

struct ISpecifyPropertyPages : IUnknown {
    virtual HRESULT GetPages(CAUUID* pages) = 0;
    OVT_INTERFACE_DESTRUCTOR(ISpecifyPropertyPages)
};

struct IPropertyPageSite : IUnknown {
    virtual HRESULT OnStatusChange(DWORD flags) = 0;
    virtual HRESULT GetLocaleID(LCID* locale) = 0;
    virtual HRESULT GetPageContainer(IUnknown** container) = 0;
    virtual HRESULT TranslateAccelerator(MSG* msg) = 0;
    OVT_INTERFACE_DESTRUCTOR(IPropertyPageSite)
};

struct IPropertyPage : IUnknown {
    virtual HRESULT SetPageSite(IPropertyPageSite* site) = 0;
    virtual HRESULT Activate(HWND parent, LPCRECT rect, ovt::BOOL modal) = 0;
    virtual HRESULT Deactivate() = 0;
    virtual HRESULT GetPageInfo(PROPPAGEINFO* info) = 0;
    virtual HRESULT SetObjects(ULONG count, IUnknown** objects) = 0;
    virtual HRESULT Show(UINT command) = 0;
    virtual HRESULT Move(LPCRECT rect) = 0;
    virtual HRESULT IsPageDirty() = 0;
    virtual HRESULT Apply() = 0;
    virtual HRESULT Help(LPCOLESTR helpDirectory) = 0;
    virtual HRESULT TranslateAccelerator(MSG* msg) = 0;
    OVT_INTERFACE_DESTRUCTOR(IPropertyPage)
};

// As inline constexpr, an identifier is one object across the translation units of a program, so
// InterfaceIdOf can bind a reference to it. Interfaces are matched by these values, so a changed
// digit makes QueryInterface miss.
inline constexpr IID IID_IPersist = {
    0x0000010c, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IPersistStorage = {
    0x0000010a, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IPersistStreamInit = {
    0x7fd52380, 0x4e07, 0x101b, {0xae, 0x2d, 0x08, 0x00, 0x2b, 0x2e, 0xc7, 0x13}};
inline constexpr IID IID_IViewObject = {
    0x0000010d, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IViewObject2 = {
    0x00000127, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IViewObjectEx = {
    0x7a52b7a6, 0x2824, 0x4ef1, {0x8d, 0xf8, 0xdb, 0x6b, 0xda, 0xa7, 0xd7, 0x4d}};
inline constexpr IID IID_IDataObject = {
    0x0000010e, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IOleObject = {
    0x00000112, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IOleInPlaceObject = {
    0x00000113, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IOleWindow = {
    0x00000114, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IOleInPlaceUIWindow = {
    0x00000115, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IOleInPlaceFrame = {
    0x00000116, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IOleInPlaceActiveObject = {
    0x00000117, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IOleClientSite = {
    0x00000118, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IOleInPlaceSite = {
    0x00000119, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IEnumOLEVERB = {
    0x00000104, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IOleInPlaceObjectWindowless = {
    0x9cbb2a6e, 0xa3aa, 0x47e5, {0x8e, 0xac, 0xd6, 0x09, 0x08, 0x2a, 0x59, 0x94}};
inline constexpr IID IID_IOleControl = {
    0xb196b288, 0xbab4, 0x101a, {0xb6, 0x9c, 0x00, 0xaa, 0x00, 0x34, 0x1d, 0x07}};
inline constexpr IID IID_ISpecifyPropertyPages = {
    0xb196b28b, 0xbab4, 0x101a, {0xb6, 0x9c, 0x00, 0xaa, 0x00, 0x34, 0x1d, 0x07}};
inline constexpr IID IID_IPropertyPageSite = {
    0xb196b28c, 0xbab4, 0x101a, {0xb6, 0x9c, 0x00, 0xaa, 0x00, 0x34, 0x1d, 0x07}};
inline constexpr IID IID_IPropertyPage = {
    0xb196b28d, 0xbab4, 0x101a, {0xb6, 0x9c, 0x00, 0xaa, 0x00, 0x34, 0x1d, 0x07}};
inline constexpr IID IID_IQuickActivate = {
    0x1d436116, 0x1138, 0x4db0, {0xa5, 0x44, 0x5d, 0x54, 0x06, 0xfe, 0x96, 0xe2}};
// Named so that a container can ask for it: the server control saves itself
// only to streams and storages and does not answer this interface.
inline constexpr IID IID_IPersistPropertyBag = {
    0x78d792ac, 0x8422, 0x4232, {0xbe, 0x8a, 0xea, 0x82, 0xb1, 0xe1, 0xc1, 0x04}};

// Opens a property frame over `objects` with the pages named by `pages`.
// The frame is the host's: without a property-frame handler nothing is shown
// and the call succeeds.
HRESULT OleCreatePropertyFrame(HWND owner, UINT x, UINT y, LPCOLESTR caption, ULONG objectCount,
                               IUnknown** objects, ULONG pageCount, const CLSID* pages, LCID locale,
                               DWORD reserved, void* reserved2);

namespace ovt {

// What a property frame is asked to show. The pointers are valid during the
// handler's call; a frame that keeps an object takes its own reference.
struct PropertyFrameRequest {
    HWND owner;
    UINT x;
    UINT y;
    // A frame that outlives the handler's call must copy this text and the page identifiers, since
    // a reference count protects just the objects.
    const char16_t* caption;
    ULONG objectCount;
    IUnknown** objects;
    ULONG pageCount;
    const CLSID* pages;
    LCID locale;
};

// A host's property frame: typically it creates each page (CoCreateInstance
// of its class for IPropertyPage), gives it a site and the objects, and
// activates it. Its result is the result of OleCreatePropertyFrame.
using PropertyFrameHandler = HRESULT (*)(void* context, const PropertyFrameRequest& request);
// The handler is a plain function pointer and cannot capture state; `context` carries that and
// must stay valid while the handler is set.
void SetPropertyFrameHandler(PropertyFrameHandler handler, void* context);

// The logical resolution of the screen in dots per inch (96 by 96 until it is
// set): what controls measure their extent with. Values below 1 are ignored.
void SetScreenResolution(int dpiX, int dpiY);

}  // namespace ovt
