// Reference counting, interface lookup and aggregation for the component's objects.
//
// An object derives from ComObjectRoot and from its interfaces, puts
// OVT_IUNKNOWN_DELEGATION in its class body and answers FindInterface. Its
// IUnknown members forward to the controlling unknown: the outer object when
// it is aggregated, its own non-delegating unknown otherwise. Counts are plain
// integers: objects are used on the thread that made them (an object that
// other threads may hold asks for an atomic count).
#pragma once

#include <atomic>
#include <memory>

#include "ovt/unknwn.h"
#include "platform/com/module_lock.h"

namespace ovt::platform {

// Tells whether an object still exists; held by code that must learn, after a
// call that can release the object, whether it survived.
class LivenessToken {
  public:
    LivenessToken() = default;  // names no object: never alive
    bool alive() const { return !flag_.expired(); }

  private:
    friend class Liveness;
    explicit LivenessToken(const std::shared_ptr<bool>& flag) : flag_(flag) {}
    std::weak_ptr<bool> flag_;
};

// What LivenessTokens watch: alive until it is ended or destroyed.
class Liveness {
  public:
    LivenessToken token() const { return LivenessToken(flag_); }
    // Every token made of it reads as gone from now on.
    void End() { flag_.reset(); }

  private:
    std::shared_ptr<bool> flag_ = std::make_shared<bool>(true);
};

class ComObjectRoot {
  public:
    ComObjectRoot(const ComObjectRoot&) = delete;
    ComObjectRoot& operator=(const ComObjectRoot&) = delete;

    // The non-delegating unknown: what an aggregating outer object holds.
    IUnknown* inner_unknown() { return &inner_; }
    LivenessToken liveness() const { return alive_.token(); }

    HRESULT InternalQueryInterface(REFIID riid, void** object) {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        IUnknown* found = nullptr;
        if (riid == IID_IUnknown) {
            found = outer_ != nullptr ? static_cast<IUnknown*>(&inner_)
                                      : static_cast<IUnknown*>(FindInterface(IID_IUnknown));
        } else {
            found = static_cast<IUnknown*>(FindInterface(riid));
        }
        if (found == nullptr) return E_NOINTERFACE;
        found->AddRef();
        *object = found;
        return S_OK;
    }
    ULONG InternalAddRef() {
        if (countShared_) return Shared().fetch_add(1, std::memory_order_relaxed) + 1;
        return ++refs_;
    }
    ULONG InternalRelease() {
        const ULONG left =
            countShared_ ? Shared().fetch_sub(1, std::memory_order_acq_rel) - 1 : --refs_;
        if (left == 0) {
            // Guards against re-entrant release during destruction.
            if (countShared_) {
                Shared().store(1, std::memory_order_relaxed);
            } else {
                refs_ = 1;
            }
            LastReleased();
        }
        return left;
    }
    ULONG ref_count() const {
        if (!countShared_) return refs_;
        return std::atomic_ref<ULONG>(const_cast<ULONG&>(refs_)).load(std::memory_order_acquire);
    }

  protected:
    explicit ComObjectRoot(IUnknown* outer = nullptr) : outer_(outer), inner_(this) {
        ModuleLock::Add();
    }
    virtual ~ComObjectRoot() { ModuleLock::Remove(); }

    // The interface pointer for riid (IID_IUnknown included), not yet counted;
    // null when the object does not answer riid.
    virtual void* FindInterface(REFIID riid) = 0;

    // From the constructor of an object that other threads may hold: its
    // count is kept with atomic operations (the object's other members stay
    // its own thread's). The others keep plain counts.
    void ShareCountAcrossThreads() { countShared_ = true; }
    // The count reached 0 (on whichever thread released last): destroys the
    // object, or has it destroyed where it must be.
    virtual void LastReleased() { delete this; }

    HRESULT OuterQueryInterface(REFIID riid, void** object) {
        if (outer_ != nullptr) return outer_->QueryInterface(riid, object);
        return InternalQueryInterface(riid, object);
    }
    ULONG OuterAddRef() { return outer_ != nullptr ? outer_->AddRef() : InternalAddRef(); }
    ULONG OuterRelease() { return outer_ != nullptr ? outer_->Release() : InternalRelease(); }
    IUnknown* outer() const { return outer_; }

  private:
    struct InnerUnknown final : IUnknown {
        explicit InnerUnknown(ComObjectRoot* self) : self_(self) {}
        HRESULT QueryInterface(REFIID riid, void** object) override {
            return self_->InternalQueryInterface(riid, object);
        }
        ULONG AddRef() override { return self_->InternalAddRef(); }
        ULONG Release() override { return self_->InternalRelease(); }
        ComObjectRoot* self_;
    };

    std::atomic_ref<ULONG> Shared() { return std::atomic_ref<ULONG>(refs_); }

    alignas(std::atomic_ref<ULONG>::required_alignment) ULONG refs_ = 0;
    bool countShared_ = false;
    IUnknown* outer_;
    InnerUnknown inner_;
    Liveness alive_;
};

// Makes a new object of class T, hands out `riid` and destroys it again when
// that fails. T's constructor takes the outer unknown (or nothing).
template <class T, class... Args>
HRESULT CreateComObject(IUnknown* outer, REFIID riid, void** object, Args&&... args) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    T* created = new (std::nothrow) T(outer, std::forward<Args>(args)...);
    if (created == nullptr) return E_OUTOFMEMORY;
    created->InternalAddRef();
    HRESULT hr = outer != nullptr ? (created->inner_unknown()->AddRef(),
                                     *object = created->inner_unknown(), S_OK)
                                  : created->InternalQueryInterface(riid, object);
    created->InternalRelease();
    return hr;
}

}  // namespace ovt::platform

#define OVT_IUNKNOWN_DELEGATION                                   \
    HRESULT QueryInterface(REFIID riid, void** object) override { \
        return OuterQueryInterface(riid, object);                 \
    }                                                             \
    ULONG AddRef() override {                                     \
        return OuterAddRef();                                     \
    }                                                             \
    ULONG Release() override {                                    \
        return OuterRelease();                                    \
    }
