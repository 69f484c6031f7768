// Painting a dialog: the face, static texts, sunken edits and pictures.
#include "platform/ui/dialog.h"
#include "platform/ui/drawing_surface.h"

namespace ovt::platform {

namespace {

constexpr Color kFace = Rgb(0xD4, 0xD0, 0xC8);
constexpr Color kShadow = Rgb(0x80, 0x80, 0x80);
constexpr Color kDarkShadow = Rgb(0x40, 0x40, 0x40);
constexpr Color kHighlight = Rgb(0xFF, 0xFF, 0xFF);
constexpr Color kText = Rgb(0x00, 0x00, 0x00);
constexpr Color kWindow = Rgb(0xFF, 0xFF, 0xFF);

RECT Offset(const RECT& r, int x, int y) {
    return RECT{r.left + x, r.top + y, r.right + x, r.bottom + y};
}

// A sunken edge: shadow above and left, highlight below and right.
void SunkenEdge(HDC dc, const RECT& r, Color topLeft, Color bottomRight) {
    // Right and bottom are exclusive, so each strip is one pixel thick. The strips overlap at the
    // corners and the later ones win: the top-right and bottom-left pixels end up in
    // `bottomRight`.
    FillRect(dc, {r.left, r.top, r.right, r.top + 1}, topLeft);
    FillRect(dc, {r.left, r.top, r.left + 1, r.bottom}, topLeft);
    FillRect(dc, {r.left, r.bottom - 1, r.right, r.bottom}, bottomRight);
    FillRect(dc, {r.right - 1, r.top, r.right, r.bottom}, bottomRight);
}

// Copies the bitmap at its own size from the item's top-left corner; it is neither scaled nor cut
// to the item's rectangle.
void PaintPicture(HDC dc, const Dialog::Item& item, const RECT& r) {
    if (item.bitmap != nullptr) {
        BitmapInfo info{};
        GetBitmapInfo(item.bitmap, &info);
        HDC memory = CreateCompatibleDC(dc);
        if (memory != nullptr) {
            HBITMAP previous = SelectBitmap(memory, item.bitmap);
            BitBlt(dc, r.left, r.top, info.width, info.height, memory, 0, 0, SRCCOPY);
            // Restoring the earlier selection releases the bitmap, which can be neither deleted
            // nor selected into another context while this one holds it.
            SelectBitmap(memory, previous);
            DeleteDC(memory);
        }
    }
    if (item.style & kItemSunken) {
        // The frame lies one pixel outside the item, so it does not cover the edge of a picture
        // that fills it.
        SunkenEdge(dc, {r.left - 1, r.top - 1, r.right + 1, r.bottom + 1}, kShadow, kHighlight);
    }
}

void PaintEdit(HDC dc, const Dialog::Item& item, const RECT& r) {
    FillRect(dc, r, kWindow);
    SunkenEdge(dc, r, kShadow, kHighlight);
    // A second edge one pixel further in gives the box its depth. Together the two take two pixels
    // on each side, which `inside` leaves out.
    SunkenEdge(dc, {r.left + 1, r.top + 1, r.right - 1, r.bottom - 1}, kDarkShadow, kFace);
    const RECT inside{r.left + 2, r.top + 2, r.right - 2, r.bottom - 2};
    // Centres the line vertically: an edit 23 pixels high with a font 13 high has 10 to spare, so
    // the text starts 5 below the top.
    const int textTop = r.top + ((r.bottom - r.top) - kFontHeight) / 2;
    DrawTextLine(dc, inside.left + 2, textTop, item.text, kText, &inside);
}

}  // namespace

void PaintDialog(const Dialog& dialog, HDC target, int x, int y) {
    // Only the size of the dialog's rectangle is used. Its position and its visible flag play no
    // part, so a hidden dialog can be painted anywhere on the target.
    const RECT face{x, y, x + (dialog.rect.right - dialog.rect.left),
                    y + (dialog.rect.bottom - dialog.rect.top)};
    FillRect(target, face, kFace);
    // Items are painted in template order, so a later one covers an earlier one where they
    // overlap.
    for (const Dialog::Item& item : dialog.items()) {
        const RECT r = Offset(item.pixels, x, y);
        switch (item.kind) {
            case DialogItemKind::Static:
                DrawTextLine(target, r.left, r.top + 2, item.text, kText, &r);
                break;
            case DialogItemKind::Edit:
                PaintEdit(target, item, r);
                break;
            case DialogItemKind::Picture:
                PaintPicture(target, item, r);
                break;
        }
    }
}

}  // namespace ovt::platform
