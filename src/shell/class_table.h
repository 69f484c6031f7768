// The component's classes, in the order registration, class lookup and
// unregistration go through them. The table and its factories hold no state
// that changes (a factory's count is fixed; LockServer counts atomically), so
// any thread may create objects; each object then belongs to that thread.
#pragma once

#include <cstddef>

#include "ovt/activation.h"
#include "shell/class_factory.h"

namespace ovt::shell {

struct ClassEntry {
    const CLSID* clsid;
    const char16_t* progId;
    const char16_t* versionIndependentProgId;
    const char16_t* description;
    int registryScript;  // resource id of its registry script
    ClassFactory* factory;
};

const ClassEntry* Classes();
size_t ClassCount();
const ClassEntry* FindClass(REFCLSID clsid);

}  // namespace ovt::shell
