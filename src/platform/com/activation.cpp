// Activation: class objects and ProgIDs, answered from the classes linked into
// the process and, failing that, from the registry.
#include <mutex>
#include <string>
#include <vector>

#include "ovt/activation.h"
#include "platform/com/activation_registry.h"
#include "platform/com/dispatch_table.h"

namespace {

// One registration: the function that makes class objects and the classes it answers for. Entries
// are neither changed nor removed once added.
struct Provider {
    ClassObjectProvider getClassObject;
    std::vector<LinkedClass> classes;
};

// Made on first use, as is the list below, so that registration also works while other files'
// static objects are still being initialized.
std::mutex& ProvidersMutex() {
    static std::mutex m;
    return m;
}
std::vector<Provider>& Providers() {
    static std::vector<Provider> providers;
    return providers;
}

// The first match in registration order wins. The pointer in `found` is used after the lock is
// gone: that holds because growing the outer list moves each inner vector without relocating its
// elements.
bool FindLinked(REFCLSID clsid, ClassObjectProvider* provider, const LinkedClass** found) {
    std::lock_guard lock(ProvidersMutex());
    for (const Provider& p : Providers()) {
        for (const LinkedClass& c : p.classes) {
            if (*c.clsid == clsid) {
                *provider = p.getClassObject;
                if (found != nullptr) *found = &c;
                return true;
            }
        }
    }
    return false;
}

// The extra element is for the closing NUL: 9 characters take 10 units, 20 bytes. The caller frees
// the block with CoTaskMemFree.
LPOLESTR CopyToTaskMemory(const std::u16string& text) {
    auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
    if (out == nullptr) return nullptr;
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = 0;
    return out;
}

}  // namespace

// The provider function is the key: registering it again does nothing, even with a different class
// list. The array is copied, but the CLSIDs its entries point to are not, so they must outlive the
// registration.
void CoRegisterLinkedClasses(ClassObjectProvider provider, const LinkedClass* classes,
                             size_t count) {
    std::lock_guard lock(ProvidersMutex());
    for (Provider& p : Providers()) {
        if (p.getClassObject == provider) return;
    }
    Providers().push_back(Provider{provider, std::vector<LinkedClass>(classes, classes + count)});
}

// There is no per-thread state to set up, so activation works without this call and CoUninitialize
// has nothing to undo.
HRESULT CoInitialize(void*) {
    return S_OK;
}
void CoUninitialize() {}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // A request for out-of-process contexts alone is refused here, even when the class is linked.
    if ((context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)) == 0) {
        return REGDB_E_CLASSNOTREG;
    }
    ClassObjectProvider provider = nullptr;
    // FindLinked has released the mutex by now, so a provider may itself activate other classes
    // without deadlocking. Its result is final: a failure does not fall through to the registry.
    if (FindLinked(clsid, &provider, nullptr)) return provider(clsid, riid, object);
    return ovt::platform::GetClassObjectFromRegistry(clsid, riid, object);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid,
                         void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(outer, riid, object);
    // The factory is needed for this one call and is released whether or not it succeeded.
    factory->Release();
    return hr;
}

HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) {
    if (progId == nullptr || clsid == nullptr) return E_INVALIDARG;
    {
        // The inner block ends the lock before the registry is consulted. Either name of a class
        // matches, the versioned or the version-independent one.
        std::lock_guard lock(ProvidersMutex());
        for (const Provider& p : Providers()) {
            for (const LinkedClass& c : p.classes) {
                if (ovt::platform::NamesEqual(c.progId, progId) ||
                    ovt::platform::NamesEqual(c.versionIndependentProgId, progId)) {
                    *clsid = *c.clsid;
                    return S_OK;
                }
            }
        }
    }
    return ovt::platform::ClsidFromProgIdInRegistry(progId, clsid);
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId) {
    if (progId == nullptr) return E_INVALIDARG;
    *progId = nullptr;
    ClassObjectProvider provider = nullptr;
    const LinkedClass* found = nullptr;
    std::u16string text;
    // A linked class without a ProgID is looked up in the registry as well, like one that is not
    // linked.
    if (FindLinked(clsid, &provider, &found) && found->progId != nullptr) {
        text = found->progId;
    } else {
        HRESULT hr = ovt::platform::ProgIdFromClsidInRegistry(clsid, &text);
        if (FAILED(hr)) return hr;
    }
    *progId = CopyToTaskMemory(text);
    return *progId != nullptr ? S_OK : E_OUTOFMEMORY;
}
