// The property frame: the host's, reached through its handler.
#include "ovt/ole.h"
#include "platform/ui/host_handlers.h"

namespace ovt {

namespace {
// One slot per thread: a handler set on one thread is not seen by calls on another.
thread_local platform::HostHandlerSlot<PropertyFrameHandler> g_frame;
}  // namespace

void SetPropertyFrameHandler(PropertyFrameHandler handler, void* context) {
    g_frame.Set(handler, context);
}

}  // namespace ovt

HRESULT OleCreatePropertyFrame(HWND owner, UINT x, UINT y, LPCOLESTR caption, ULONG objectCount,
                               IUnknown** objects, ULONG pageCount, const CLSID* pages, LCID locale,
                               DWORD, void*) {
    // A null array is accepted only with a count of zero.
    if ((objectCount > 0 && objects == nullptr) || (pageCount > 0 && pages == nullptr)) {
        return E_POINTER;
    }
    // Without a handler the call succeeds and shows nothing.
    if (ovt::g_frame.handler == nullptr) return S_OK;
    // Carries the caller's pointers as they are and lives only for this call.
    const ovt::PropertyFrameRequest request{owner,   x,         y,     caption, objectCount,
                                            objects, pageCount, pages, locale};
    return ovt::g_frame.handler(ovt::g_frame.context, request);
}
