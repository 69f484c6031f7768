// How the server control draws itself: the design-time picture, nothing else.
#pragma once

#include "ovt/ole.h"

namespace ovt::control {

// Copies bitmap 203 at its own size (32 x 32, not stretched) onto `target`
// with its top-left corner at the top-left of `bounds`, replacing the pixels
// there. The bounds' size is not used: outside the picture nothing changes.
// The bitmap and the memory context of the copy are released again. Draws
// nothing when the bitmap cannot be had; the result is always S_OK.
HRESULT DrawControl(HDC target, const RECTL& bounds);

}  // namespace ovt::control
