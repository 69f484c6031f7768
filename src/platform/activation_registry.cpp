#include "platform/activation_registry.h"

namespace ovt::platform {

// The registry is consulted once the component can be registered; until then
// only linked classes are known.
HRESULT GetClassObjectFromRegistry(REFCLSID, REFIID, void**) { return REGDB_E_CLASSNOTREG; }
HRESULT ClsidFromProgIdInRegistry(LPCOLESTR, CLSID*) { return CO_E_CLASSSTRING; }
HRESULT ProgIdFromClsidInRegistry(REFCLSID, std::u16string*) { return REGDB_E_CLASSNOTREG; }

}  // namespace ovt::platform
