// An enumerator over a snapshot of items taken when it is made (connections,
// connection points, verbs): Next hands out copies from the current position,
// Skip and Reset move it, Clone copies the snapshot and the position.
//
// The policy says what the snapshot keeps and how a copy reaches the caller:
//   using Item = ...;                        what the snapshot keeps
//   using Out = ...;                         what Next writes
//   static void Hold(const Item&);           the snapshot takes an item
//   static void Drop(const Item&);           the snapshot lets it go
//   static bool HandOut(const Item&, Out*);  false: no copy could be made
#pragma once

#include <cstddef>
#include <new>
#include <span>
#include <vector>

#include "platform/com/simple_object.h"

namespace ovt::platform {

template <class Interface, const IID& Iid, class Policy>
class SnapshotEnumerator final : public SimpleObject<Interface, Iid> {
  public:
    using Item = typename Policy::Item;
    using Out = typename Policy::Out;

    // An enumerator over a copy of items, at position, handed out counted once.
    // On failure *made is left as it was.
    static HRESULT Make(std::span<const Item> items, size_t position, Interface** made) {
        std::vector<Item> copy;
        try {
            copy.assign(items.begin(), items.end());
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        auto* e = new (std::nothrow) SnapshotEnumerator(std::move(copy), position);
        if (e == nullptr) return E_OUTOFMEMORY;
        e->AddRef();
        *made = e;
        return S_OK;
    }

    HRESULT Next(ULONG count, Out* out, ULONG* fetched) override {
        if (out == nullptr || (count > 1 && fetched == nullptr)) return E_POINTER;
        ULONG n = 0;
        while (n < count && position_ < items_.size()) {
            if (!Policy::HandOut(items_[position_], &out[n])) break;
            ++position_;
            ++n;
        }
        if (fetched != nullptr) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override {
        const size_t left = items_.size() - position_;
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
    HRESULT Clone(Interface** copy) override {
        if (copy == nullptr) return E_POINTER;
        return Make(items_, position_, copy);
    }

  private:
    SnapshotEnumerator(std::vector<Item> items, size_t position)
        : items_(std::move(items)), position_(position) {
        for (const Item& item : items_) Policy::Hold(item);
    }
    ~SnapshotEnumerator() override {
        for (const Item& item : items_) Policy::Drop(item);
    }

    std::vector<Item> items_;
    size_t position_;
};

// Items that are counted interface pointers: the snapshot holds a reference on
// each and every one handed out carries its own.
template <class Pointee>
struct CountedPointerItems {
    using Item = Pointee*;
    using Out = Pointee*;
    static void Hold(Item item) { item->AddRef(); }
    static void Drop(Item item) { item->Release(); }
    static bool HandOut(Item item, Out* out) {
        *out = item;
        item->AddRef();
        return true;
    }
};

}  // namespace ovt::platform
