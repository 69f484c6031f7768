/*
 * Builds a dialog from a template in one go and afterwards serves lookups and text changes by item
 * identifier. Creation converts each item's units to pixels, loads picture bitmaps, and only then
 * attaches the handler and hands the object to the window list, which owns it from there. Text
 * changes go through Find to the stored item, and edits report them synchronously through Notify.
 */
#include "platform/ui/dialog.h"

#include <algorithm>
#include <new>
#include <utility>

#include "platform/ui/drawing_surface.h"

namespace ovt::platform {

namespace {

// Rounds halves away from zero by working on the magnitude: 5 * 6 / 4 is 7.5 and gives (30 + 2) /
// 4 = 8, while -5 gives -8. The denominator must be positive and the product must fit a LONG.
LONG MulDivRound(LONG value, LONG numerator, LONG denominator) {
    const LONG product = value * numerator;
    const LONG half = denominator / 2;
    return product >= 0 ? (product + half) / denominator : -((-product + half) / denominator);
}

// Where a UTF-8 text of `size` bytes may be cut at most `limit` bytes in
// without splitting a character.
size_t CharacterBoundary(std::string_view text, size_t limit) {
    if (limit >= text.size()) return text.size();
    // Steps back over continuation bytes (10xxxxxx) to the start of the character that would be
    // split. For the three bytes of "aé" and a limit of 2, byte 2 is a continuation, so the cut
    // moves to 1 and only "a" is kept.
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

}  // namespace

RECT DialogUnitsToPixels(const RECT& units) {
    return RECT{MulDivRound(units.left, kDialogBaseUnitX, 4),
                MulDivRound(units.top, kDialogBaseUnitY, 8),
                MulDivRound(units.right, kDialogBaseUnitX, 4),
                MulDivRound(units.bottom, kDialogBaseUnitY, 8)};
}

SIZE DialogSizeToPixels(int cx, int cy) {
    const RECT r = DialogUnitsToPixels(RECT{0, 0, cx, cy});
    return SIZE{r.right, r.bottom};
}

::HWND Dialog::Create(const DialogTemplate& tmpl, ::HWND parent, DialogHandler* handler,
                      BitmapLoader loadBitmap) {
    if (parent != nullptr && !IsWindow(parent)) return nullptr;
    auto* dialog = new (std::nothrow) Dialog;
    if (dialog == nullptr) return nullptr;
    dialog->parent = parent;
    // Only the address is kept, so the template must outlive the dialog.
    dialog->template_ = &tmpl;
    const SIZE size = DialogSizeToPixels(tmpl.cx, tmpl.cy);
    dialog->rect = RECT{0, 0, size.cx, size.cy};
    try {
        dialog->items_.reserve(tmpl.itemCount);
        for (size_t i = 0; i < tmpl.itemCount; ++i) {
            const DialogItemTemplate& t = tmpl.items[i];
            const RECT units{t.x, t.y, t.x + t.cx, t.y + t.cy};
            HBITMAP bitmap = nullptr;
            if (t.kind == DialogItemKind::Picture && t.bitmap != 0 && loadBitmap != nullptr) {
                bitmap = loadBitmap(t.bitmap);
            }
            dialog->items_.push_back(Item{t.id, t.kind, t.text != nullptr ? t.text : "", units,
                                          DialogUnitsToPixels(units), t.style, bitmap});
        }
    } catch (const std::bad_alloc&) {
        delete dialog;
        return nullptr;
    }
    // Only now the handler hears from it: nothing is notified while it is made.
    dialog->handler_ = handler;
    // RegisterWindow deletes the dialog itself when it fails, so there is nothing to clean up
    // here.
    return RegisterWindow(dialog);
}

Dialog* Dialog::FromHandle(::HWND window) {
    // The list lookup comes first because dynamic_cast reads the object, which a destroyed handle
    // no longer has. The cast then turns away plain windows.
    return IsWindow(window) ? dynamic_cast<Dialog*>(window) : nullptr;
}

Dialog::~Dialog() {
    for (Item& item : items_) {
        // DeleteObject refuses a bitmap that is still selected into a context, so painting has to
        // deselect it before the dialog goes.
        if (item.bitmap != nullptr) DeleteObject(item.bitmap);
    }
}

const Dialog::Item* Dialog::FindItem(int id) const {
    // With duplicate identifiers the first item in template order is found.
    auto found =
        std::find_if(items_.begin(), items_.end(), [id](const Item& i) { return i.id == id; });
    return found != items_.end() ? &*found : nullptr;
}

Dialog::Item* Dialog::Find(int id) {
    return const_cast<Item*>(std::as_const(*this).FindItem(id));
}

void Dialog::Notify(int id, uint16_t code) {
    if (handler_ != nullptr) handler_->OnCommand(*this, id, code);
}

bool Dialog::SetItemText(int id, std::string_view utf8) {
    Item* item = Find(id);
    if (item == nullptr) return false;
    item->text.assign(utf8);
    if (item->kind == DialogItemKind::Edit) Notify(id, EN_CHANGE);
    return true;
}

int Dialog::GetItemText(int id, char* buffer, int size) const {
    if (buffer == nullptr || size <= 0) return 0;
    // Emptied before the lookup, so an unknown identifier still leaves a terminated string.
    buffer[0] = 0;
    const Item* item = FindItem(id);
    if (item == nullptr) return 0;
    const size_t n = CharacterBoundary(item->text, static_cast<size_t>(size - 1));
    std::copy_n(item->text.data(), n, buffer);
    buffer[n] = 0;
    return static_cast<int>(n);
}

std::string Dialog::ItemText(int id) const {
    const Item* item = FindItem(id);
    return item != nullptr ? item->text : std::string();
}

bool Dialog::TypeText(int id, std::string_view utf8) {
    Item* item = Find(id);
    if (item == nullptr || item->kind != DialogItemKind::Edit) return false;
    if (utf8.empty()) {
        // Clearing an edit that is already empty changes nothing and is not notified, but still
        // succeeds.
        if (!item->text.empty()) {
            item->text.clear();
            Notify(id, EN_CHANGE);
        }
        return true;
    }
    // The old text goes without a notification of its own: typing "ab" over "xyz" notifies with
    // "a" and then with "ab".
    item->text.clear();
    size_t i = 0;
    while (i < utf8.size()) {
        size_t next = i + 1;
        while (next < utf8.size() && (static_cast<unsigned char>(utf8[next]) & 0xC0) == 0x80) {
            ++next;
        }
        item->text.append(utf8.substr(i, next - i));
        // The handler runs inside this loop and the item is used again afterwards, so it must not
        // destroy the dialog.
        Notify(id, EN_CHANGE);
        i = next;
    }
    return true;
}

}  // namespace ovt::platform
