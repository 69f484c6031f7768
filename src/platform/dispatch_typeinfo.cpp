/*
 * Answers type information queries on interface tables as having none.
 */
#include "platform/dispatch_impl.h"

namespace ovt::platform {

UINT TypeInfoCountForTable(const InterfaceInfo&) { return 0; }

HRESULT TypeInfoForTable(const InterfaceInfo&, UINT, ITypeInfo** info) {
    if (info == nullptr) return E_POINTER;
    *info = nullptr;
    // The count is zero, so even index 0 is out of range.
    return DISP_E_BADINDEX;
}

}  // namespace ovt::platform
