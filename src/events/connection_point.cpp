/*
 * Keeps the sinks attached to one outgoing interface in a list of slots, where a sink's cookie is
 * its slot index plus one. Advise fills the first empty slot or appends one, Unadvise empties a
 * slot without moving the others, and enumeration works on a list copied from the occupied slots.
 * Lifetime is delegated to the container, while each occupied slot owns one reference to its sink.
 * No lock guards the slots.
 */
#include "events/connection_point.h"
#include "platform/com/snapshot_enumerator.h"

#include <new>

namespace ovt::events {

namespace {

// A snapshot of the attached sinks, each counted.
struct ConnectionItems {
    using Item = CONNECTDATA;
    using Out = CONNECTDATA;
    static void Hold(const CONNECTDATA& c) { c.pUnk->AddRef(); }
    static void Drop(const CONNECTDATA& c) { c.pUnk->Release(); }
    static bool HandOut(const CONNECTDATA& c, CONNECTDATA* out) {
        *out = c;
        // The caller gets a reference of its own, to be released apart from the one the snapshot
        // holds.
        out->pUnk->AddRef();
        return true;
    }
};
using ConnectionEnumerator =
    platform::SnapshotEnumerator<IEnumConnections, IID_IEnumConnections, ConnectionItems>;

}  // namespace

ConnectionPoint::ConnectionPoint(IConnectionPointContainer* container, const IID& iid)
    : container_(container), iid_(iid) {}

ConnectionPoint::~ConnectionPoint() {
    ReleaseAll();
}

// The list is emptied before the first Release, because a sink's Release can run foreign code that
// calls back here; it then finds no slots instead of half-released ones.
void ConnectionPoint::ReleaseAll() {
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
    IUnknown* held = nullptr;
    // The slot keeps the pointer for iid_ that QueryInterface returned, already counted, so no
    // further AddRef follows; the failure paths below must release it.
    if (FAILED(sink->QueryInterface(iid_, reinterpret_cast<void**>(&held))) || held == nullptr) {
        return CONNECT_E_CANNOTCONNECT;
    }
    // Reuses the lowest gap: with slots A, empty, C the new sink gets index 1 and cookie 2. A
    // freed cookie can therefore come to mean another sink.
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
    slots_[index] = held;
    *cookie = static_cast<DWORD>(index + 1);
    return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
    if (cookie == 0 || cookie > slots_.size() || slots_[cookie - 1] == nullptr) {
        return CONNECT_E_NOCONNECTION;
    }
    IUnknown* sink = slots_[cookie - 1];
    // Emptied before Release, so that a call back from the sink sees the slot as free and a second
    // Unadvise with this cookie fails.
    slots_[cookie - 1] = nullptr;
    sink->Release();
    return S_OK;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** connections) {
    if (connections == nullptr) return E_POINTER;
    *connections = nullptr;
    std::vector<CONNECTDATA> items;
    for (size_t i = 0; i < slots_.size(); ++i) {
        // Cookies come from the slot position, not the position in the snapshot: A, empty, C
        // yields 1 and 3.
        if (slots_[i] != nullptr) items.push_back({slots_[i], static_cast<DWORD>(i + 1)});
    }
    return ConnectionEnumerator::Make(items, 0, connections);
}

}  // namespace ovt::events
