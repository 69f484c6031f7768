// Type libraries held in memory by loaded libraries.
//
// A library that carries a type library announces it when it is loaded,
// with a function that hands it out. The platform then answers
// GetTypeInfo of the library's dual interfaces, and LoadTypeLib /
// LoadRegTypeLib of the library's file, from it.
#pragma once

#include "ovt/typeinfo.h"

namespace ovt::platform {

// Gives a new reference to the type library.
using TypeLibProvider = HRESULT (*)(ITypeLib** lib);

// Announces the type library of the loaded library file that contains
// `provider` (found with dladdr). Announcing the same provider again changes
// nothing; a library withdraws its provider when it is unloaded.
void RegisterTypeLibProvider(TypeLibProvider provider);
void UnregisterTypeLibProvider(TypeLibProvider provider);

// The type description of `guid` from the first announced type library that
// holds it; TYPE_E_ELEMENTNOTFOUND when none does.
HRESULT FindTypeInfoOfGuid(REFGUID guid, ITypeInfo** info);

}  // namespace ovt::platform
