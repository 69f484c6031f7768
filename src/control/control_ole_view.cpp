// The control's picture, through the view interfaces and as data.
#include <vector>

#include "control/control_drawing.h"
#include "control/control_ole.h"
#include "platform/ui/drawing_surface.h"

namespace ovt::control {

namespace {

bool DrawableAspect(DWORD aspect) {
    return aspect == DVASPECT_CONTENT || aspect == DVASPECT_OPAQUE ||
           aspect == DVASPECT_TRANSPARENT;
}

// Why a format cannot be given, or S_OK: the picture is CF_DIB content in a stream.
HRESULT CheckPictureFormat(const FORMATETC* format) {
    if (format == nullptr) return E_POINTER;
    if (format->cfFormat != CF_DIB) return DV_E_FORMATETC;
    if (format->dwAspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    if (format->lindex != -1) return DV_E_LINDEX;
    if ((format->tymed & TYMED_ISTREAM) == 0) return DV_E_TYMED;
    return S_OK;
}

void PutLE(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A 32-bit device-independent bitmap of the surface: the header, then the
// rows bottom-up, each pixel blue, green, red and a zero byte.
std::vector<uint8_t> EncodeDib(const platform::Surface& surface) {
    const auto w = static_cast<uint32_t>(surface.width());
    const auto h = static_cast<uint32_t>(surface.height());
    std::vector<uint8_t> out;
    out.reserve(sizeof(BITMAPINFOHEADER) + 4 * w * h);
    PutLE(out, sizeof(BITMAPINFOHEADER), 4);
    PutLE(out, w, 4);
    PutLE(out, h, 4);
    PutLE(out, 1, 2);   // planes
    PutLE(out, 32, 2);  // bits per pixel
    PutLE(out, BI_RGB, 4);
    PutLE(out, 4 * w * h, 4);
    PutLE(out, 3780, 4);  // 96 dots per inch, in dots per metre
    PutLE(out, 3780, 4);
    PutLE(out, 0, 4);
    PutLE(out, 0, 4);
    for (uint32_t row = h; row-- > 0;) {
        for (uint32_t x = 0; x < w; ++x) {
            PutLE(out, surface.Pixel(static_cast<int>(x), static_cast<int>(row)), 4);
        }
    }
    return out;
}

}  // namespace

// --- IViewObject, IViewObject2, IViewObjectEx ---

HRESULT ControlOle::Draw(DWORD aspect, LONG, void*, DVTARGETDEVICE*, HDC, HDC draw, LPCRECTL bounds,
                         LPCRECTL, DrawContinueCallback, ULONG_PTR) {
    if (!DrawableAspect(aspect)) return DV_E_DVASPECT;
    if (draw == nullptr || bounds == nullptr) return E_INVALIDARG;
    return DrawControl(draw, *bounds);
}

HRESULT ControlOle::GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC, LOGPALETTE**) {
    return E_NOTIMPL;
}
HRESULT ControlOle::Freeze(DWORD, LONG, void*, DWORD*) {
    return E_NOTIMPL;
}
HRESULT ControlOle::Unfreeze(DWORD) {
    return E_NOTIMPL;
}
HRESULT ControlOle::SetAdvise(DWORD, DWORD, IAdviseSink*) {
    return E_NOTIMPL;
}
HRESULT ControlOle::GetAdvise(DWORD*, DWORD*, IAdviseSink**) {
    return E_NOTIMPL;
}

HRESULT ControlOle::GetExtent(DWORD aspect, LONG, DVTARGETDEVICE*, LPSIZEL size) {
    return GetExtent(aspect, size);
}

HRESULT ControlOle::GetRect(DWORD, LPRECTL) {
    return E_NOTIMPL;
}
HRESULT ControlOle::GetViewStatus(DWORD*) {
    return E_NOTIMPL;
}
HRESULT ControlOle::QueryHitPoint(DWORD, LPCRECT, POINT, LONG, DWORD*) {
    return E_NOTIMPL;
}
HRESULT ControlOle::QueryHitRect(DWORD, LPCRECT, LPCRECT, LONG, DWORD*) {
    return E_NOTIMPL;
}
HRESULT ControlOle::GetNaturalExtent(DWORD, LONG, DVTARGETDEVICE*, HDC, DVEXTENTINFO*, LPSIZEL) {
    return E_NOTIMPL;
}

// --- IDataObject ---

HRESULT ControlOle::GetData(FORMATETC* format, STGMEDIUM* medium) {
    if (medium == nullptr) return E_POINTER;
    *medium = STGMEDIUM{};
    if (HRESULT hr = CheckPictureFormat(format); FAILED(hr)) return hr;

    HDC screen = platform::GetDC(nullptr);
    const LONG width =
        HimetricToPixels(extent_.cx, platform::GetDeviceCaps(screen, platform::LOGPIXELSX));
    const LONG height =
        HimetricToPixels(extent_.cy, platform::GetDeviceCaps(screen, platform::LOGPIXELSY));
    platform::ReleaseDC(nullptr, screen);

    platform::Surface surface(width, height, platform::Rgb(0xFF, 0xFF, 0xFF));
    HDC dc = platform::CreateSurfaceDC(&surface);
    if (dc == nullptr) return E_OUTOFMEMORY;
    const RECTL bounds{0, 0, width, height};
    DrawControl(dc, bounds);
    platform::DeleteDC(dc);

    const std::vector<uint8_t> dib = EncodeDib(surface);
    IStream* stream = nullptr;
    HRESULT hr = CreateMemoryStream(dib.data(), static_cast<ULONG>(dib.size()), &stream);
    if (FAILED(hr)) return hr;
    medium->tymed = TYMED_ISTREAM;
    medium->pstm = stream;
    medium->pUnkForRelease = nullptr;
    return S_OK;
}

HRESULT ControlOle::GetDataHere(FORMATETC*, STGMEDIUM*) {
    return E_NOTIMPL;
}
HRESULT ControlOle::QueryGetData(FORMATETC* format) {
    return CheckPictureFormat(format);
}
HRESULT ControlOle::GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) {
    return E_NOTIMPL;
}
HRESULT ControlOle::SetData(FORMATETC*, STGMEDIUM*, BOOL) {
    return E_NOTIMPL;
}
HRESULT ControlOle::EnumFormatEtc(DWORD, IEnumFORMATETC**) {
    return E_NOTIMPL;
}
HRESULT ControlOle::DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) {
    return E_NOTIMPL;
}
HRESULT ControlOle::DUnadvise(DWORD) {
    return E_NOTIMPL;
}
HRESULT ControlOle::EnumDAdvise(IEnumSTATDATA**) {
    return E_NOTIMPL;
}

}  // namespace ovt::control
