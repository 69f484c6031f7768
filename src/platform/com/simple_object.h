// Objects that answer one interface (under its own IID and those it derives
// from). A SimpleObject lives on the heap, counts references with a plain
// integer and deletes itself when the last one goes: enumerators, streams,
// storages. A LibraryLifetimeObject lives as long as the library.
#pragma once

#include "ovt/unknwn.h"

namespace ovt::platform {

// QueryInterface of an object of one interface: itself, counted, under
// IID_IUnknown and each of `Iids`.
template <class Interface, const IID&... Iids>
HRESULT QueryOneInterface(Interface* self, REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || ((riid == Iids) || ...)) {
        *object = self;
        self->AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

template <class Interface, const IID&... Iids>
class SimpleObject : public Interface {
  public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        return QueryOneInterface<Interface, Iids...>(this, riid, object);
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

// An object of one interface that lives as long as the library (a class
// factory, the type library): it answers like SimpleObject and counts nothing.
template <class Interface, const IID&... Iids>
class LibraryLifetimeObject : public Interface {
  public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        return QueryOneInterface<Interface, Iids...>(this, riid, object);
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }

  protected:
    constexpr LibraryLifetimeObject() = default;
    ~LibraryLifetimeObject() = default;
};

}  // namespace ovt::platform
