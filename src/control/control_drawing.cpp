#include "control/control_drawing.h"

#include "control/bitmaps.h"
#include "platform/ui/drawing_surface.h"

namespace ovt::control {

HRESULT DrawControl(HDC target, const RECTL& bounds) {
    HBITMAP picture = LoadBitmapResource(kControlBitmapId);
    if (picture == nullptr) return S_OK;
    platform::BitmapInfo info{};
    platform::GetBitmapInfo(picture, &info);
    HDC memory = platform::CreateCompatibleDC(target);
    if (memory != nullptr) {
        HBITMAP previous = platform::SelectBitmap(memory, picture);
        platform::BitBlt(target, bounds.left, bounds.top, info.width, info.height, memory, 0, 0,
                         platform::SRCCOPY);
        platform::SelectBitmap(memory, previous);
        platform::DeleteDC(memory);
    }
    platform::DeleteObject(picture);
    return S_OK;
}

}  // namespace ovt::control
