// The library's entry points, and its announcement to the activation layer
// when it is loaded, so that a host that links it creates its classes at once.
#include <vector>

#include "platform/com/module_lock.h"
#include "shell/class_table.h"

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    const ovt::shell::ClassEntry* entry = ovt::shell::FindClass(clsid);
    if (entry == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
    return entry->factory->QueryInterface(riid, object);
}

extern "C" HRESULT DllCanUnloadNow() {
    return ovt::platform::ModuleLock::Count() == 0 ? S_OK : S_FALSE;
}

namespace {

__attribute__((constructor)) void AnnounceLinkedClasses() {
    std::vector<LinkedClass> classes;
    for (size_t i = 0; i < ovt::shell::ClassCount(); ++i) {
        const auto& c = ovt::shell::Classes()[i];
        classes.push_back({c.clsid, c.progId, c.versionIndependentProgId});
    }
    CoRegisterLinkedClasses(&DllGetClassObject, classes.data(), classes.size());
}

}  // namespace

extern "C" int ovtSmtpSrvLinked() {
    return 1;
}
