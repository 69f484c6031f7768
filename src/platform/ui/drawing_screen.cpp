// The screen: its logical resolution and the context that reports it.
#include <atomic>
#include <new>

#include "platform/ui/drawing_objects.h"

namespace ovt {

namespace {
// The two are separate atomics: readers on other threads see whole values, but a reader between
// the two stores can see the new X with the old Y.
std::atomic<int> g_dpiX{96};
std::atomic<int> g_dpiY{96};
}  // namespace

// Each axis is taken on its own, and a value below 1 leaves it alone: (120, 0) sets X to 120 and
// keeps Y.
void SetScreenResolution(int dpiX, int dpiY) {
    if (dpiX >= 1) g_dpiX = dpiX;
    if (dpiY >= 1) g_dpiY = dpiY;
}

namespace platform {

HDC GetDC(::HWND window) {
    if (window != nullptr) return nullptr;
    auto* dc = new (std::nothrow) OvtDeviceContext;
    if (dc == nullptr) return nullptr;
    dc->screen = true;
    CountDrawingObject();
    return dc;
}

// Only contexts from GetDC carry the screen flag; others are left undeleted and uncounted.
int ReleaseDC(::HWND, HDC dc) {
    if (dc == nullptr || !dc->screen) return 0;
    delete dc;
    UncountDrawingObject();
    return 1;
}

int GetDeviceCaps(HDC dc, int index) {
    if (dc == nullptr) return 0;
    const PixelTarget target = TargetOf(dc);
    switch (index) {
        case LOGPIXELSX:
            return g_dpiX;
        case LOGPIXELSY:
            return g_dpiY;
        case BITSPIXEL:
            return 32;
        case HORZRES:
            return target.width;
        case VERTRES:
            return target.height;
        default:
            return 0;
    }
}

}  // namespace platform
}  // namespace ovt
