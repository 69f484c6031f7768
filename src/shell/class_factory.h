// Class objects: one factory per class, kept for the life of the library.
// A factory's own existence does not lock the library; LockServer does.
#pragma once

#include "ovt/unknwn.h"
#include "platform/com/com_object.h"
#include "platform/com/module_lock.h"

namespace ovt::shell {

using CreateFunction = HRESULT (*)(IUnknown* outer, REFIID riid, void** object);

class ClassFactory final : public IClassFactory {
  public:
    // Being constexpr, it lets a global factory be initialised before any dynamic initialisation
    // runs, so none is found half built.
    explicit constexpr ClassFactory(CreateFunction create) : create_(create) {}

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        // No AddRef is needed on the returned pointer, because the count never changes.
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Fixed, nonzero results: nothing is counted, so no number of Release calls can destroy a
    // factory.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }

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
