// A connection point: an indexed list of slots, each empty or holding one
// attached sink, as obtained from the sink for the point's interface.
//
// The point lives inside its container and counts references on it.
#pragma once

#include <vector>

#include "ovt/unknwn.h"

namespace ovt::events {

class ConnectionPoint final : public IConnectionPoint {
  public:
    ConnectionPoint(IConnectionPointContainer* container, const IID& iid);
    ~ConnectionPoint();
    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;

    // IUnknown: counted on the container.
    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IConnectionPoint
    HRESULT GetConnectionInterface(IID* iid) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
    HRESULT Unadvise(DWORD cookie) override;
    HRESULT EnumConnections(IEnumConnections** connections) override;

    const IID& iid() const { return iid_; }
    // The number of slots, empty ones included, and the sink of one slot (null
    // when empty or past the end). Delivery reads the count once and each slot
    // afresh.
    size_t slot_count() const { return slots_.size(); }
    IUnknown* slot(size_t index) const { return index < slots_.size() ? slots_[index] : nullptr; }
    // Whether any slot holds a sink: an event raised now would reach someone.
    bool has_sinks() const {
        for (IUnknown* sink : slots_) {
            if (sink != nullptr) return true;
        }
        return false;
    }
    // Releases every sink (the container's destruction).
    void ReleaseAll();

    static constexpr size_t kMaxSlots = 1u << 16;

  private:
    IConnectionPointContainer* container_;
    IID iid_;
    std::vector<IUnknown*> slots_;
};

}  // namespace ovt::events
