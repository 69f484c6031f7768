// Surfaces, contexts and bitmaps, and the count of live drawing objects.
#include <atomic>
#include <new>

#include "platform/ui/drawing_objects.h"

namespace ovt::platform {

namespace {
// Counts contexts and bitmaps, not surfaces. It rises only once an object is fully made, so failed
// creations need no correction.
std::atomic<size_t> g_liveObjects{0};
}  // namespace

void CountDrawingObject() {
    ++g_liveObjects;
}
void UncountDrawingObject() {
    --g_liveObjects;
}
size_t LiveDrawingObjects() {
    return g_liveObjects.load();
}

// Negative sizes become 0. The pixel count is taken from the clamped members, so both must be
// declared ahead of pixels_ to be initialised first.
Surface::Surface(int width, int height, Color fill)
    : width_(width > 0 ? width : 0),
      height_(height > 0 ? height : 0),
      pixels_(static_cast<size_t>(width_) * height_, fill) {}

// Finds where drawing in a context lands: its surface if it has one, otherwise the selected
// bitmap. With neither, the result is returned as constructed, and callers test `pixels` for null.
// The pointer is borrowed and holds only while that surface or bitmap lives.
PixelTarget TargetOf(HDC dc) {
    PixelTarget t;
    if (dc == nullptr) return t;
    if (dc->surface != nullptr) {
        t.pixels = dc->surface->pixels().data();
        t.width = dc->surface->width();
        t.height = dc->surface->height();
    } else if (dc->selected != nullptr) {
        t.pixels = dc->selected->pixels.data();
        t.width = dc->selected->width;
        t.height = dc->selected->height;
    }
    return t;
}

HDC CreateSurfaceDC(Surface* surface) {
    if (surface == nullptr) return nullptr;
    auto* dc = new (std::nothrow) OvtDeviceContext;
    if (dc == nullptr) return nullptr;
    // The surface is borrowed: it must outlive the context, and DeleteDC leaves it alone.
    dc->surface = surface;
    CountDrawingObject();
    return dc;
}

// The argument is ignored. The new context gets no surface, so a bitmap has to be selected before
// it can be drawn to or copied from.
HDC CreateCompatibleDC(HDC) {
    auto* dc = new (std::nothrow) OvtDeviceContext;
    if (dc == nullptr) return nullptr;
    CountDrawingObject();
    return dc;
}

bool DeleteDC(HDC dc) {
    if (dc == nullptr || dc->screen) return false;
    // The bitmap outlives the context; clearing its link lets it be selected elsewhere or deleted.
    if (dc->selected != nullptr) dc->selected->selectedInto = nullptr;
    delete dc;
    UncountDrawingObject();
    return true;
}

HBITMAP CreateBitmapFromPixels(int width, int height, int bitsPerPixel, const Color* pixels) {
    if (width <= 0 || height <= 0 || pixels == nullptr) return nullptr;
    auto* bitmap = new (std::nothrow) OvtBitmap;
    if (bitmap == nullptr) return nullptr;
    bitmap->width = width;
    bitmap->height = height;
    bitmap->bitsPerPixel = bitsPerPixel;
    try {
        // Copies width * height colours, row after row, so the caller keeps its array. The bit
        // depth is merely recorded and does not affect how pixels are stored.
        bitmap->pixels.assign(pixels, pixels + static_cast<size_t>(width) * height);
    } catch (const std::bad_alloc&) {
        delete bitmap;
        return nullptr;
    }
    CountDrawingObject();
    return bitmap;
}

bool GetBitmapInfo(HBITMAP bitmap, BitmapInfo* info) {
    if (bitmap == nullptr || info == nullptr) return false;
    *info = {bitmap->width, bitmap->height, bitmap->bitsPerPixel};
    return true;
}

Color GetBitmapPixel(HBITMAP bitmap, int x, int y) {
    if (bitmap == nullptr || x < 0 || y < 0 || x >= bitmap->width || y >= bitmap->height) {
        return 0;
    }
    // Rows follow one another without padding: in a bitmap 4 wide, (1, 2) is element 2 * 4 + 1 =
    // 9.
    return bitmap->pixels[static_cast<size_t>(y) * bitmap->width + x];
}

// Keeps two links in step, the context's `selected` and the bitmap's `selectedInto`, so that a
// bitmap is in one context at most. Null is returned on refusal, but also when nothing was
// selected before.
HBITMAP SelectBitmap(HDC dc, HBITMAP bitmap) {
    if (dc == nullptr || dc->surface != nullptr || dc->screen) return nullptr;
    if (bitmap != nullptr && bitmap->selectedInto != nullptr && bitmap->selectedInto != dc) {
        return nullptr;
    }
    HBITMAP previous = dc->selected;
    // The old link is cleared before the new one is set. In the reverse order, selecting the same
    // bitmap again would leave it marked as free.
    if (previous != nullptr) previous->selectedInto = nullptr;
    dc->selected = bitmap;
    if (bitmap != nullptr) bitmap->selectedInto = dc;
    return previous;
}

bool DeleteObject(HBITMAP bitmap) {
    // A selected bitmap is refused because its context would be left pointing at freed memory.
    if (bitmap == nullptr || bitmap->selectedInto != nullptr) return false;
    delete bitmap;
    UncountDrawingObject();
    return true;
}

}  // namespace ovt::platform
