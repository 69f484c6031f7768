// IProvideClassInfo2 for an object of one of the component's classes: the
// class's type description and its default source interface, both read from
// the component's type library (as the library announced it to the platform).
//
// An object derives from ProvideClassInfoFor<its CLSID>; its own IUnknown
// members serve these interfaces too.
#pragma once

#include "ovt/typeinfo.h"

namespace ovt::control {

class ClassInfoProvider : public IProvideClassInfo2 {
  public:
    // IProvideClassInfo
    HRESULT GetClassInfo(ITypeInfo** info) override;
    // IProvideClassInfo2: GUIDKIND_DEFAULT_SOURCE_DISP_IID gives the interface
    // the class lists as its default source; E_INVALIDARG for other kinds.
    HRESULT GetGUID(DWORD kind, GUID* guid) override;

  protected:
    explicit ClassInfoProvider(const CLSID& coclass) : coclass_(coclass) {}
    ~ClassInfoProvider() = default;

  private:
    const CLSID& coclass_;
};

template <const CLSID& Coclass>
class ProvideClassInfoFor : public ClassInfoProvider {
  protected:
    ProvideClassInfoFor() : ClassInfoProvider(Coclass) {}
    ~ProvideClassInfoFor() = default;
};

}  // namespace ovt::control
