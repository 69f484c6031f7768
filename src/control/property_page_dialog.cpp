/*
 * Holds the page's dialog as constant data: a table of controls, and a template that points at it
 * and is handed out by reference.
 */
#include "control/property_page_dialog.h"

#include <iterator>

#include "control/bitmaps.h"

namespace ovt::control {

namespace {

using platform::DialogItemKind;
constexpr uint32_t kEditStyle =
    platform::kItemBorder | platform::kItemTabStop | platform::kItemAutoHScroll;

// Rows are 14 units apart and an edit starts 2 units above its label, as in 26 and 24, then 40 and
// 38. The Bind IP edit ends at 75 + 86 = 161, just short of the banner at 165.
const platform::DialogItemTemplate kItems[] = {
    {kPicture, DialogItemKind::Picture, nullptr, 3, 2, 21, 20, platform::kItemSunken,
     kControlBitmapId},
    {kCaptionText, DialogItemKind::Static, "Orvanta! COM SMTP Server ActiveX Control", 32, 6, 162,
     8, 0, 0},
    {202, DialogItemKind::Static, "Greeting Message", 8, 26, 58, 8, 0, 0},
    {203, DialogItemKind::Static, "Goodbye Message", 8, 40, 64, 8, 0, 0},
    {206, DialogItemKind::Static, "Bind IP", 8, 54, 24, 8, 0, 0},
    {204, DialogItemKind::Static, "Port", 8, 68, 14, 8, 0, 0},
    {205, DialogItemKind::Static, "Timeout", 8, 82, 26, 8, 0, 0},
    {kGreetingEdit, DialogItemKind::Edit, "", 75, 24, 179, 13, kEditStyle, 0},
    {kGoodbyeEdit, DialogItemKind::Edit, "", 75, 38, 179, 13, kEditStyle, 0},
    {kBindIPEdit, DialogItemKind::Edit, "", 75, 52, 86, 13, kEditStyle, 0},
    {kPortEdit, DialogItemKind::Edit, "", 75, 66, 31, 13, kEditStyle, 0},
    {kTimeoutEdit, DialogItemKind::Edit, "", 75, 80, 31, 13, kEditStyle, 0},
    {-1, DialogItemKind::Picture, nullptr, 165, 54, 82, 49, 0, kPageBannerBitmapId},
};

// The template refers to kItems without copying it, so the table must have static storage;
// std::size follows added controls.
const platform::DialogTemplate kDialog = {
    kGeneralPageDialogId, 271, 105, "MS Sans Serif", 8, true, false, kItems, std::size(kItems),
};

}  // namespace

const platform::DialogTemplate& GeneralPageDialog() {
    return kDialog;
}

}  // namespace ovt::control
