// The General page's resources: dialog 113 with its controls, and the
// page's strings (title 109, help file 110, document string 111).
#pragma once

#include "platform/ui/dialog.h"

namespace ovt::control {

inline constexpr int kGeneralPageDialogId = 113;
inline constexpr const char16_t* kGeneralPageTitle = u"General";            // 109
inline constexpr const char16_t* kGeneralPageHelpFile = u"ovtSmtpSrv.chm";  // 110
inline constexpr const char16_t* kGeneralPageDocString =
    u"Orvanta! COM Smtp Server Helpfile";  // 111

// The controls of the dialog that the page reads and writes.
inline constexpr int kGreetingEdit = 207;
inline constexpr int kGoodbyeEdit = 208;
inline constexpr int kBindIPEdit = 209;
inline constexpr int kPortEdit = 210;
inline constexpr int kTimeoutEdit = 211;
inline constexpr int kCaptionText = 201;
inline constexpr int kPicture = 123;

// 271 x 105 dialog units, "MS Sans Serif" 8 point, a child without caption.
const platform::DialogTemplate& GeneralPageDialog();

}  // namespace ovt::control
