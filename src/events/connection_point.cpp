/*
 * Keeps the sinks attached for one interface and hands out cookies for them. Advise asks the sink
 * for the point's interface and stores the counted pointer in the first empty slot; Unadvise
 * empties that slot without moving the others, so the cookies of the remaining sinks stay valid.
 * EnumConnections copies the occupied slots into an enumerator that holds its own references and
 * is unaffected by later changes. AddRef and Release go to the container, so a reference on the
 * point is one on the container.
 */
#include "events/connection_point.h"
#include "platform/com/simple_object.h"

#include <new>

namespace ovt::events {

namespace {

// A snapshot of the attached sinks, each counted.
class ConnectionEnumerator final
    : public ovt::platform::SimpleObject<IEnumConnections, IID_IEnumConnections> {
  public:
    explicit ConnectionEnumerator(std::vector<CONNECTDATA> items) : items_(std::move(items)) {
        for (auto& c : items_) c.pUnk->AddRef();
    }
    HRESULT Next(ULONG count, CONNECTDATA* out, ULONG* fetched) override {
        // fetched may be null only when at most one item is asked for, as the returned code then
        // tells whether it was delivered.
        if (out == nullptr || (count > 1 && fetched == nullptr)) return E_POINTER;
        ULONG n = 0;
        while (n < count && position_ < items_.size()) {
            out[n] = items_[position_++];
            // The caller gets its own reference on each sink and has to release it.
            out[n].pUnk->AddRef();
            ++n;
        }
        if (fetched != nullptr) *fetched = n;
        // Asking for 3 with 2 left fills 2 entries and returns S_FALSE.
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override {
        size_t left = items_.size() - position_;
        if (count > left) {
            position_ = items_.size();
            return S_FALSE;
        }
        position_ += count;
        return S_OK;
    }
    HRESULT Reset() override {
        position_ = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumConnections** copy) override {
        if (copy == nullptr) return E_POINTER;
        auto* c = new (std::nothrow) ConnectionEnumerator(items_);
        if (c == nullptr) return E_OUTOFMEMORY;
        c->position_ = position_;
        c->AddRef();
        *copy = c;
        return S_OK;
    }

  private:
    ~ConnectionEnumerator() override {
        for (auto& c : items_) c.pUnk->Release();
    }
    std::vector<CONNECTDATA> items_;
    size_t position_ = 0;
};

}  // namespace

ConnectionPoint::ConnectionPoint(IConnectionPointContainer* container, const IID& iid)
    : container_(container), iid_(iid) {}

ConnectionPoint::~ConnectionPoint() {
    ReleaseAll();
}

void ConnectionPoint::ReleaseAll() {
    // The list is emptied before the first Release, so a sink that calls back in finds no slot
    // holding a pointer about to be released.
    std::vector<IUnknown*> slots;
    slots.swap(slots_);
    for (IUnknown* s : slots) {
        if (s != nullptr) s->Release();
    }
}

HRESULT ConnectionPoint::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
        *object = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG ConnectionPoint::AddRef() {
    return container_->AddRef();
}
ULONG ConnectionPoint::Release() {
    return container_->Release();
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid) {
    if (iid == nullptr) return E_POINTER;
    *iid = iid_;
    return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
    if (container == nullptr) return E_POINTER;
    *container = container_;
    container_->AddRef();
    return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
    if (cookie == nullptr) return E_POINTER;
    *cookie = 0;
    if (sink == nullptr) return E_POINTER;
    // A successful query takes the reference that the slot will own; the failure paths after it
    // must give it back.
    IUnknown* held = nullptr;
    if (FAILED(sink->QueryInterface(iid_, reinterpret_cast<void**>(&held))) || held == nullptr) {
        return CONNECT_E_CANNOTCONNECT;
    }
    size_t index = 0;
    while (index < slots_.size() && slots_[index] != nullptr) ++index;
    if (index == slots_.size()) {
        if (slots_.size() >= kMaxSlots) {
            held->Release();
            return CONNECT_E_ADVISELIMIT;
        }
        try {
            slots_.push_back(nullptr);
        } catch (const std::bad_alloc&) {
            held->Release();
            return CONNECT_E_ADVISELIMIT;
        }
    }
    // The cookie is the slot's index plus one, which keeps 0 free to mean no connection. A slot
    // freed by Unadvise is reused, so its cookie can come back for another sink.
    slots_[index] = held;
    *cookie = static_cast<DWORD>(index + 1);
    return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
    if (cookie == 0 || cookie > slots_.size() || slots_[cookie - 1] == nullptr) {
        return CONNECT_E_NOCONNECTION;
    }
    IUnknown* sink = slots_[cookie - 1];
    // Cleared before the Release, since that may run sink code which comes back to this point and
    // must not find the old pointer.
    slots_[cookie - 1] = nullptr;
    sink->Release();
    return S_OK;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** connections) {
    if (connections == nullptr) return E_POINTER;
    *connections = nullptr;
    std::vector<CONNECTDATA> items;
    for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i] != nullptr) items.push_back({slots_[i], static_cast<DWORD>(i + 1)});
    }
    auto* e = new (std::nothrow) ConnectionEnumerator(std::move(items));
    if (e == nullptr) return E_OUTOFMEMORY;
    e->AddRef();
    *connections = e;
    return S_OK;
}

}  // namespace ovt::events
