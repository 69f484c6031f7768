// Class objects: one factory per class, kept for the life of the library.
// A factory's own existence does not lock the library; LockServer does.
#pragma once

#include "ovt/unknwn.h"
#include "platform/com/com_object.h"
#include "platform/com/module_lock.h"
#include "platform/com/simple_object.h"

namespace ovt::shell {

using CreateFunction = HRESULT (*)(IUnknown* outer, REFIID riid, void** object);

class ClassFactory final
    : public platform::LibraryLifetimeObject<IClassFactory, IID_IClassFactory> {
  public:
    // Being constexpr, it lets a global factory be initialised before any dynamic initialisation
    // runs, so none is found half built.
    explicit constexpr ClassFactory(CreateFunction create) : create_(create) {}

    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        return create_(outer, riid, object);
    }
    HRESULT LockServer(BOOL lock) override {
        // Locks add up, so each call with TRUE needs its own call with FALSE.
        if (lock) {
            platform::ModuleLock::Add();
        } else {
            platform::ModuleLock::Remove();
        }
        return S_OK;
    }

  private:
    CreateFunction create_;
};

// Its signature is that of CreateFunction, so the address of an instantiation can be given
// straight to a ClassFactory.
template <class T>
HRESULT CreateInstanceOf(IUnknown* outer, REFIID riid, void** object) {
    return platform::CreateComObject<T>(outer, riid, object);
}

}  // namespace ovt::shell
