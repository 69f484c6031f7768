// Building the descriptions a type description hands out (TYPEATTR, FUNCDESC,
// VARDESC). Each is one allocation owned by the caller until it is given back
// to the matching Free function.
#pragma once

#include "shell/type_library_info.h"

namespace ovt::shell::typelib {

// The number of functions of a type in a view, and the table row of its
// first function: the vtable description of a derived interface leaves out
// the rows it inherits.
size_t FunctionCount(const TypeEntry& type, View view);
size_t FirstRow(const TypeEntry& type, View view);

TYPEATTR* MakeTypeAttr(const TypeEntry& type, View view, LCID lcid);
void FreeTypeAttr(TYPEATTR* attr);

// Function `index` of an interface in a view: in the dispatch view of a dual interface
// the retval is the function's result and not a parameter; in the vtable view
// every function returns HRESULT and the retval is its last parameter.
FUNCDESC* MakeFuncDesc(const TypeEntry& type, size_t index, View view);
void FreeFuncDesc(FUNCDESC* desc);

// Constant `index` of an enumeration.
VARDESC* MakeVarDesc(const TypeEntry& type, size_t index);
void FreeVarDesc(VARDESC* desc);

// Whether a parameter takes part in a function of that view.
bool ParamInView(const TypeEntry& type, const platform::ParamInfo& param, View view);

}  // namespace ovt::shell::typelib
