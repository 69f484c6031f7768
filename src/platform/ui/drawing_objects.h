// What the drawing handles stand for.
#pragma once

#include <vector>

#include "platform/ui/drawing_surface.h"

struct OvtBitmap {
    int width = 0;
    int height = 0;
    int bitsPerPixel = 32;
    std::vector<ovt::platform::Color> pixels;
    OvtDeviceContext* selectedInto = nullptr;
};

struct OvtDeviceContext {
    ovt::platform::Surface* surface = nullptr;  // a surface context draws here
    OvtBitmap* selected = nullptr;              // a memory context draws here
    bool screen = false;
};

namespace ovt::platform {

// The pixels a context draws onto; empty when it has none.
struct PixelTarget {
    Color* pixels = nullptr;
    int width = 0;
    int height = 0;
    Color* At(int x, int y) const { return pixels + static_cast<size_t>(y) * width + x; }
};
PixelTarget TargetOf(HDC dc);

void CountDrawingObject();
void UncountDrawingObject();

}  // namespace ovt::platform
