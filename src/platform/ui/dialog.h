// Dialogs without a display: a window holding controls, each with an
// identifier, a kind, a text and a position, made from a template.
//
// Positions in a template are dialog units. A dialog unit is a quarter of
// the dialog font's average character width horizontally and an eighth of
// its height vertically; the dialog font (8 point at 96 dots per inch) has
// an average character of 6 x 13 pixels, so
//     x pixels = (x units * 6 + 2) / 4,   y pixels = (y units * 13 + 4) / 8
// rounded to the nearest pixel (a 271 x 105 unit dialog is 407 x 171 pixels).
//
// An edit control tells the dialog's handler of every change of its text
// with EN_CHANGE, as a real edit does: when the program sets its text and
// for each character the user types.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/dialog_window.h"

namespace ovt::platform {

enum class DialogItemKind { Static, Edit, Picture };

// Styles of dialog items.
constexpr uint32_t kItemBorder = 0x1;       // a bordered edit
constexpr uint32_t kItemTabStop = 0x2;      // reached with the Tab key
constexpr uint32_t kItemAutoHScroll = 0x4;  // an edit that scrolls horizontally
constexpr uint32_t kItemSunken = 0x8;       // a sunken frame around a picture

// Notification code of an edit whose text changed.
constexpr uint16_t EN_CHANGE = 0x0300;

struct DialogItemTemplate {
    int id;
    DialogItemKind kind;
    const char* text;  // UTF-8; for a picture, unused
    int x, y, cx, cy;  // dialog units
    uint32_t style;
    int bitmap;  // a picture's bitmap resource, 0 for none
};

struct DialogTemplate {
    int id;
    int cx, cy;  // dialog units
    const char* font;
    int pointSize;
    bool child;    // a child window ...
    bool caption;  // ... with or without a caption
    const DialogItemTemplate* items;
    size_t itemCount;
};

constexpr int kDialogBaseUnitX = 6;
constexpr int kDialogBaseUnitY = 13;
// Dialog units to pixels (MapDialogRect).
RECT DialogUnitsToPixels(const RECT& units);
SIZE DialogSizeToPixels(int cx, int cy);

class Dialog;

// The owner of a dialog: what its controls notify reaches it, as the
// WM_COMMAND of a dialog procedure would carry it.
class DialogHandler {
  public:
    virtual void OnCommand(Dialog& dialog, int id, uint16_t code) = 0;

  protected:
    ~DialogHandler() = default;
};

// Finds a picture's bitmap by resource id; the dialog deletes what it gets
// when it is destroyed.
using BitmapLoader = HBITMAP (*)(int resourceId);

class Dialog final : public OvtWindow {
  public:
    struct Item {
        int id;
        DialogItemKind kind;
        std::string text;
        RECT units;   // as the template places it
        RECT pixels;  // the same in pixels, in the dialog's coordinates
        uint32_t style;
        HBITMAP bitmap;
    };

    // Makes a dialog from `tmpl` as a child of `parent` at the top-left of
    // its parent, hidden. Returns its handle, null when it cannot be made.
    static ::HWND Create(const DialogTemplate& tmpl, ::HWND parent, DialogHandler* handler,
                         BitmapLoader loadBitmap);
    // The dialog a handle names; null for any other handle or a destroyed one.
    static Dialog* FromHandle(::HWND window);

    ~Dialog() override;

    ::HWND handle() { return this; }
    const DialogTemplate& dialog_template() const { return *template_; }
    const std::vector<Item>& items() const { return items_; }
    const Item* FindItem(int id) const;

    // Sets an item's text; an edit notifies EN_CHANGE.
    bool SetItemText(int id, std::string_view utf8);
    // Copies at most size - 1 bytes of an item's text and a NUL into `buffer`
    // (never splitting a character); returns the bytes copied.
    int GetItemText(int id, char* buffer, int size) const;
    std::string ItemText(int id) const;
    // The user selects all of an edit's text and types `utf8` over it: one
    // EN_CHANGE per character typed (one for the deletion when `utf8` is
    // empty and the edit was not).
    bool TypeText(int id, std::string_view utf8);

  private:
    Dialog() = default;
    Item* Find(int id);
    void Notify(int id, uint16_t code);

    const DialogTemplate* template_ = nullptr;
    DialogHandler* handler_ = nullptr;
    std::vector<Item> items_;
};

// Paints a dialog and its items onto `target`, its top-left at (x, y):
// the dialog face, static texts, edits as sunken white boxes with their
// text, pictures with their bitmaps.
void PaintDialog(const Dialog& dialog, HDC target, int x, int y);

}  // namespace ovt::platform
