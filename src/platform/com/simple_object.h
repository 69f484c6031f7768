// A small heap object that answers one interface (under its own IID and those
// it derives from), counts references with a plain integer and deletes itself
// when the last one goes: enumerators, streams, storages.
#pragma once

#include "ovt/unknwn.h"

namespace ovt::platform {

template <class Interface, const IID&... Iids>
class SimpleObject : public Interface {
  public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || ((riid == Iids) || ...)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

  protected:
    SimpleObject() = default;
    virtual ~SimpleObject() = default;
    SimpleObject(const SimpleObject&) = delete;
    SimpleObject& operator=(const SimpleObject&) = delete;

  private:
    ULONG refs_ = 0;
};

}  // namespace ovt::platform
