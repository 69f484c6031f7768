// Activation through the registry: classes that are not linked into the
// process are found under CLSID\{...}\InprocServer32 and loaded with dlopen.
#pragma once

#include <string>

#include "ovt/unknwn.h"

namespace ovt::platform {

HRESULT GetClassObjectFromRegistry(REFCLSID clsid, REFIID riid, void** object);
HRESULT ClsidFromProgIdInRegistry(LPCOLESTR progId, CLSID* clsid);
HRESULT ProgIdFromClsidInRegistry(REFCLSID clsid, std::u16string* progId);

}  // namespace ovt::platform
