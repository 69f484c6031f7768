// The control's persistence (to a stream, to a storage) and its list of
// property pages. Part of the server control: its IUnknown is the control's.
#pragma once

#include "control/control_state.h"
#include "ovt/ole.h"

namespace ovt::control {

// The name of the stream that holds the record inside a storage.
inline constexpr const char16_t* kContentsStreamName = u"Contents";

class ControlPersistence final : public IPersistStreamInit,
                                 public IPersistStorage,
                                 public ISpecifyPropertyPages {
  public:
    explicit ControlPersistence(ControlState* control);
    ControlPersistence(const ControlPersistence&) = delete;
    ControlPersistence& operator=(const ControlPersistence&) = delete;

    // The interface pointer for riid, not yet counted; null for another.
    void* FindLeading(REFIID riid);   // IPersistStreamInit, IPersist
    void* FindTrailing(REFIID riid);  // ISpecifyPropertyPages, IPersistStorage

    // IUnknown: the control's.
    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IPersist
    HRESULT GetClassID(CLSID* clsid) override;

    // IPersistStreamInit and IPersistStorage
    HRESULT IsDirty() override;

    // IPersistStreamInit
    HRESULT Load(IStream* stream) override;
    HRESULT Save(IStream* stream, BOOL clearDirty) override;
    HRESULT GetSizeMax(ULARGE_INTEGER* size) override;
    HRESULT InitNew() override;

    // IPersistStorage
    HRESULT InitNew(IStorage* storage) override;
    HRESULT Load(IStorage* storage) override;
    HRESULT Save(IStorage* storage, BOOL sameAsLoad) override;
    HRESULT SaveCompleted(IStorage* storage) override;
    HRESULT HandsOffStorage() override;

    // ISpecifyPropertyPages
    HRESULT GetPages(CAUUID* pages) override;

  private:
    ControlState* control_;
};

}  // namespace ovt::control
