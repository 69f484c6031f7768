// The component's type library: OVTSMTPSERVERLib 1.0, held in memory and
// announced to the platform when the library is loaded, so that the dual
// interfaces answer GetTypeInfo and LoadTypeLib / LoadRegTypeLib find it.
#pragma once

#include "ovt/typeinfo.h"

namespace ovt::shell {

// A reference to the type library (which lives as long as the component).
HRESULT GetComponentTypeLib(ITypeLib** lib);

}  // namespace ovt::shell
