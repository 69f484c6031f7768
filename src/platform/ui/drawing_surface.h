// Drawing without a display: surfaces of 32-bit pixels, bitmaps, drawing
// contexts, block transfer, rectangles and text in a small built-in font.
//
// A drawing context draws either onto a surface (CreateSurfaceDC) or onto the
// bitmap selected into it (a memory context, CreateCompatibleDC). Contexts
// and bitmaps are drawing objects: each one made counts one in
// LiveDrawingObjects until it is deleted, so a test can show that drawing
// leaks none.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "ovt/ole.h"

namespace ovt::platform {

// A colour as 0x00RRGGBB.
using Color = uint32_t;
constexpr Color Rgb(uint8_t r, uint8_t g, uint8_t b) {
    return (Color{r} << 16) | (Color{g} << 8) | Color{b};
}

// A width x height area of pixels, rows top-down.
class Surface {
  public:
    Surface(int width, int height, Color fill = 0);
    int width() const { return width_; }
    int height() const { return height_; }
    Color Pixel(int x, int y) const { return pixels_[Index(x, y)]; }
    const std::vector<Color>& pixels() const { return pixels_; }
    std::vector<Color>& pixels() { return pixels_; }

  private:
    size_t Index(int x, int y) const { return static_cast<size_t>(y) * width_ + x; }
    int width_;
    int height_;
    std::vector<Color> pixels_;
};

// Device capabilities.
constexpr int HORZRES = 8;
constexpr int VERTRES = 10;
constexpr int BITSPIXEL = 12;
constexpr int LOGPIXELSX = 88;
constexpr int LOGPIXELSY = 90;

// Raster operation of BitBlt: the source replaces the destination.
constexpr DWORD SRCCOPY = 0x00CC0020;

HDC CreateSurfaceDC(Surface* surface);
// A memory context: draws onto the bitmap selected into it, nothing before.
HDC CreateCompatibleDC(HDC reference);
bool DeleteDC(HDC dc);
// The screen's context (only the null window has one): for its capabilities.
HDC GetDC(::HWND window);
int ReleaseDC(::HWND window, HDC dc);
int GetDeviceCaps(HDC dc, int index);

struct BitmapInfo {
    int width;
    int height;
    int bitsPerPixel;  // the colour depth it was made with: 4 for 16 colours, 24, 32
};

// A bitmap with a copy of width x height pixels (rows top-down).
HBITMAP CreateBitmapFromPixels(int width, int height, int bitsPerPixel, const Color* pixels);
bool GetBitmapInfo(HBITMAP bitmap, BitmapInfo* info);
Color GetBitmapPixel(HBITMAP bitmap, int x, int y);
// Selects a bitmap into a memory context; returns the one selected before
// (null when there was none or on failure). A bitmap is in one context at most.
HBITMAP SelectBitmap(HDC dc, HBITMAP bitmap);
// Deletes a bitmap; false while it is selected into a context.
bool DeleteObject(HBITMAP bitmap);

// Copies a cx x cy block from (sx, sy) of `source` to (x, y) of `target`,
// clipped to both. Only SRCCOPY is known; other operations fail.
bool BitBlt(HDC target, int x, int y, int cx, int cy, HDC source, int sx, int sy, DWORD rop);
void FillRect(HDC dc, const RECT& rect, Color color);
// A one-pixel outline just inside `rect`.
void FrameRect(HDC dc, const RECT& rect, Color color);

// The built-in font: glyphs of at most 5 x 8 pixels (descenders in the last
// row) for ASCII; other characters draw as '?'.
constexpr int kFontHeight = 8;
int TextWidth(std::string_view utf8);
// Draws a line of text with its top-left corner at (x, y), clipped to `clip`
// (null: no clip but the target's own bounds); returns its width.
int DrawTextLine(HDC dc, int x, int y, std::string_view utf8, Color color,
                 const RECT* clip = nullptr);

// Contexts and bitmaps made and not yet deleted.
size_t LiveDrawingObjects();

}  // namespace ovt::platform
