// The component's bitmap resources: the toolbox picture (101, 16 x 16,
// 16 colours), the control's design-time picture (203, 32 x 32, 16 colours)
// and the property page's banner (207, 123 x 80, 24-bit colour).
#pragma once

#include "ovt/ole.h"
#include "platform/ui/drawing_surface.h"

namespace ovt::control {

inline constexpr int kToolboxBitmapId = 101;
inline constexpr int kControlBitmapId = 203;
inline constexpr int kPageBannerBitmapId = 207;

// The 16 colours of the 16-colour bitmaps, by palette index.
extern const platform::Color kSixteenColours[16];

// A new bitmap with the resource's pixels (the caller deletes it with
// DeleteObject); null for an id that is none of the three.
HBITMAP LoadBitmapResource(int resourceId);

}  // namespace ovt::control
