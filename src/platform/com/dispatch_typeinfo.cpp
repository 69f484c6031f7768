// GetTypeInfoCount and GetTypeInfo of dual interfaces: the interface's type
// description from the type library its component announced.
#include "platform/com/dispatch_impl.h"
#include "platform/com/type_library_registry.h"

namespace ovt::platform {

UINT TypeInfoCountForTable(const InterfaceInfo& table) {
    ITypeInfo* info = nullptr;
    if (table.iid == nullptr || FAILED(FindTypeInfoOfGuid(*table.iid, &info))) return 0;
    info->Release();
    return 1;
}

HRESULT TypeInfoForTable(const InterfaceInfo& table, UINT index, ITypeInfo** info) {
    if (info == nullptr) return E_POINTER;
    *info = nullptr;
    if (index != 0 || table.iid == nullptr) return DISP_E_BADINDEX;
    return SUCCEEDED(FindTypeInfoOfGuid(*table.iid, info)) ? S_OK : DISP_E_BADINDEX;
}

}  // namespace ovt::platform
