// Block transfer and rectangles.
#include <algorithm>

#include "platform/ui/drawing_objects.h"

namespace ovt::platform {

namespace {

// `rect` clipped to the target's bounds; empty when nothing is left.
RECT Clip(const PixelTarget& t, const RECT& rect) {
    // A rectangle wholly outside comes out reversed, not zeroed: 12 to 20 on a target 10 wide
    // becomes 12 to 10, which FillRect's loops pass over.
    return RECT{std::max<LONG>(rect.left, 0), std::max<LONG>(rect.top, 0),
                std::min<LONG>(rect.right, t.width), std::min<LONG>(rect.bottom, t.height)};
}

// One axis of a block of `length` copied from `from` to `to`: clipped against
// the source's extent, then against the target's.
void ClipAxis(int& to, int& from, int& length, int sourceExtent, int targetExtent) {
    // What is cut from the front moves the other side along by the same amount. With to 5, from
    // -3, length 10, a source of 8 and a target of 12, this gives to 8, from 0, length 7, and the
    // last line leaves 4.
    if (from < 0) {
        to -= from;
        length += from;
        from = 0;
    }
    length = std::min(length, sourceExtent - from);
    if (to < 0) {
        from -= to;
        length += to;
        to = 0;
    }
    // The length can end up zero or negative, which the caller takes as nothing to copy.
    length = std::min(length, targetExtent - to);
}

}  // namespace

bool BitBlt(HDC target, int x, int y, int cx, int cy, HDC source, int sx, int sy, DWORD rop) {
    if (rop != SRCCOPY || target == nullptr || source == nullptr) return false;
    const PixelTarget to = TargetOf(target);
    const PixelTarget from = TargetOf(source);
    if (to.pixels == nullptr || from.pixels == nullptr) return false;
    ClipAxis(x, sx, cx, from.width, to.width);
    ClipAxis(y, sy, cy, from.height, to.height);
    // A block clipped away completely counts as success.
    if (cx <= 0 || cy <= 0) return true;
    const bool same = to.pixels == from.pixels;
    std::vector<Color> row(static_cast<size_t>(cx));
    for (int j = 0; j < cy; ++j) {
        // Moving down within one buffer goes from the last row up: three rows from 0 to 1 are
        // copied in the order 2, 1, 0, so none is overwritten before it is read. Overlap within a
        // row is covered by the `row` buffer.
        const int r = same && y > sy ? cy - 1 - j : j;  // overlapping copies keep their source
        std::copy_n(from.At(sx, sy + r), cx, row.begin());
        std::copy(row.begin(), row.end(), to.At(x, y + r));
    }
    return true;
}

void FillRect(HDC dc, const RECT& rect, Color color) {
    const PixelTarget t = TargetOf(dc);
    // A context with neither a surface nor a bitmap has no pixels, and drawing to it does nothing.
    if (t.pixels == nullptr) return;
    const RECT r = Clip(t, rect);
    for (LONG y = r.top; y < r.bottom; ++y) {
        for (LONG x = r.left; x < r.right; ++x) *t.At(x, y) = color;
    }
}

void FrameRect(HDC dc, const RECT& rect, Color color) {
    // Without this test an empty rectangle would still leave marks: with left and right both 5,
    // the left strip would run from 5 to 6.
    if (rect.right <= rect.left || rect.bottom <= rect.top) return;
    FillRect(dc, {rect.left, rect.top, rect.right, rect.top + 1}, color);
    FillRect(dc, {rect.left, rect.bottom - 1, rect.right, rect.bottom}, color);
    FillRect(dc, {rect.left, rect.top, rect.left + 1, rect.bottom}, color);
    FillRect(dc, {rect.right - 1, rect.top, rect.right, rect.bottom}, color);
}

}  // namespace ovt::platform
