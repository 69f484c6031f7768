// Compiled, never linked, by the PublicHeaders tests (tests/CMakeLists.txt):
// the public headers beside system headers that have their own BOOL, TRUE
// and FALSE. OVT_SYSTEM_HEADERS names what to include (a system header, or
// all_system_headers.h); with OVT_SYSTEM_HEADERS_FIRST it comes before
// ovtSmtpSrv.h, else after it.
#include <cstdio>  // <jpeglib.h> needs FILE and size_t before it

#ifdef OVT_SYSTEM_HEADERS_FIRST
#include OVT_SYSTEM_HEADERS
#endif

#include "ovtSmtpSrv.h"

#ifndef OVT_SYSTEM_HEADERS_FIRST
#include OVT_SYSTEM_HEADERS
#endif

// The object model's truth value keeps its type and its values whichever
// definition of TRUE and FALSE is in force.
static_assert(sizeof(ovt::BOOL) == 4);
static_assert(TRUE == 1 && FALSE == 0);

// A host's code beside them: an interface with a BOOL parameter implemented,
// and calls that pass TRUE and FALSE.
class Factory final : public IClassFactory {
  public:
    HRESULT QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown*, REFIID, void** object) override {
        *object = nullptr;
        return E_NOTIMPL;
    }
    HRESULT LockServer(ovt::BOOL lock) override { return lock == TRUE ? S_OK : S_FALSE; }
};

HRESULT SaveAndUnlock(IPersistStreamInit* control, IStream* stream) {
    Factory factory;
    const HRESULT hr = control->Save(stream, TRUE);
    return FAILED(hr) ? hr : factory.LockServer(FALSE);
}
