// The component's lock count: every live object and every LockServer(TRUE)
// counts one. The library may be unloaded only while it is zero.
#pragma once

#include "ovt/types.h"

namespace ovt::platform {

class ModuleLock {
  public:
    static void Add();
    static void Remove();
    static LONG Count();
};

}  // namespace ovt::platform
