// Activation through the registry: classes that are not linked into the
// process are found under CLSID\{...}\InprocServer32 and loaded with dlopen.
#pragma once

#include <string>

#include "ovt/unknwn.h"

namespace ovt::platform {

// The class object of a registered class, from the DllGetClassObject of the
// library its InprocServer32 key names. REGDB_E_CLASSNOTREG when the class
// has no such key, CO_E_DLLNOTFOUND when the library cannot be loaded,
// CO_E_ERRORINDLL when it has no DllGetClassObject.
HRESULT GetClassObjectFromRegistry(REFCLSID clsid, REFIID riid, void** object);

// The class of a ProgID key: the class its CurVer names when that resolves,
// otherwise the key's own CLSID value. CO_E_CLASSSTRING when neither gives one.
HRESULT ClsidFromProgIdInRegistry(LPCOLESTR progId, CLSID* clsid);

// The ProgID value of CLSID\{...}; REGDB_E_CLASSNOTREG when there is none.
HRESULT ProgIdFromClsidInRegistry(REFCLSID clsid, std::u16string* progId);

// Loads a server library (dlopen with RTLD_NOW | RTLD_LOCAL) once per path:
// later calls for the same file give the same handle, and libraries stay
// loaded for the life of the process. CO_E_DLLNOTFOUND when it cannot be loaded.
HRESULT LoadServerLibrary(const std::string& path, void** handle);

// The braced text of a GUID, as registry keys name classes.
std::u16string GuidKeyName(REFGUID guid);

}  // namespace ovt::platform
