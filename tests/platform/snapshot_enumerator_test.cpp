// The enumerator over a snapshot that connections, connection points and verbs
// are handed out through: its walk, its references and a copy that fails.
#include "platform/com/snapshot_enumerator.h"

#include <gtest/gtest.h>

#include <vector>

#include "ovt/host.h"

namespace ovt::test {
namespace {

// An object that only counts its references.
struct Counted final : IUnknown {
    ULONG refs = 0;
    HRESULT QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
};

// Connections whose copy fails for the cookie 0 (standing for a copy that
// cannot be made, as a verb's name when memory runs out).
struct Items {
    using Item = CONNECTDATA;
    using Out = CONNECTDATA;
    static void Hold(const CONNECTDATA& c) { c.pUnk->AddRef(); }
    static void Drop(const CONNECTDATA& c) { c.pUnk->Release(); }
    static bool HandOut(const CONNECTDATA& c, CONNECTDATA* out) {
        if (c.dwCookie == 0) return false;
        *out = c;
        out->pUnk->AddRef();
        return true;
    }
};
using Enumerator = platform::SnapshotEnumerator<IEnumConnections, IID_IEnumConnections, Items>;

// The cookie Next hands out next; 0 when it hands out nothing.
DWORD NextCookie(IEnumConnections* e) {
    CONNECTDATA c{};
    ULONG fetched = 0;
    if (e->Next(1, &c, &fetched) != S_OK || fetched != 1) return 0;
    c.pUnk->Release();
    return c.dwCookie;
}

TEST(SnapshotEnumerator, WalksSkipsResetsAndClonesOneSnapshot) {
    Counted a, b, c;
    const CONNECTDATA items[] = {{&a, 1}, {&b, 2}, {&c, 3}};
    ComPtr<IEnumConnections> e;
    ASSERT_EQ(Enumerator::Make(items, 0, e.put()), S_OK);
    EXPECT_EQ(a.refs + b.refs + c.refs, 3u);  // the snapshot holds each once

    // Next hands out counted copies; a short read says so and counts what it got.
    CONNECTDATA out[3]{};
    ULONG fetched = 0;
    ASSERT_EQ(e->Next(2, out, &fetched), S_OK);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(out[0].dwCookie, 1u);
    EXPECT_EQ(out[1].dwCookie, 2u);
    EXPECT_EQ(a.refs, 2u);
    out[0].pUnk->Release();
    out[1].pUnk->Release();
    EXPECT_EQ(e->Next(2, out, nullptr), E_POINTER);  // more than one needs a count
    EXPECT_EQ(e->Next(1, nullptr, &fetched), E_POINTER);
    ASSERT_EQ(e->Next(3, out, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(out[0].dwCookie, 3u);
    out[0].pUnk->Release();
    EXPECT_EQ(e->Next(1, out, nullptr), S_FALSE);
    EXPECT_EQ(e->Next(0, out, nullptr), S_OK);

    // Skip from the start: up to the end is S_OK, beyond it stops at the end.
    struct SkipCase {
        ULONG count;
        HRESULT result;
        DWORD next;
    };
    const SkipCase skips[] = {{0, S_OK, 1}, {1, S_OK, 2},    {2, S_OK, 3},
                              {3, S_OK, 0}, {4, S_FALSE, 0}, {0xFFFFFFFFu, S_FALSE, 0}};
    for (const SkipCase& s : skips) {
        SCOPED_TRACE(s.count);
        ASSERT_EQ(e->Reset(), S_OK);
        EXPECT_EQ(e->Skip(s.count), s.result);
        EXPECT_EQ(NextCookie(e.get()), s.next);
    }

    // A clone starts where the original is and walks on its own.
    ASSERT_EQ(e->Reset(), S_OK);
    ASSERT_EQ(e->Skip(1), S_OK);
    ComPtr<IEnumConnections> copy;
    EXPECT_EQ(e->Clone(nullptr), E_POINTER);
    ASSERT_EQ(e->Clone(copy.put()), S_OK);
    EXPECT_EQ(a.refs + b.refs + c.refs, 6u);
    EXPECT_EQ(NextCookie(copy.get()), 2u);
    EXPECT_EQ(NextCookie(copy.get()), 3u);
    EXPECT_EQ(NextCookie(e.get()), 2u);

    copy.Reset();
    e.Reset();
    EXPECT_EQ(a.refs + b.refs + c.refs, 0u);  // every reference went back
}

TEST(SnapshotEnumerator, ACopyThatFailsStopsNextWithoutMovingOn) {
    Counted a, b;
    const CONNECTDATA items[] = {{&a, 1}, {&b, 0}};
    ComPtr<IEnumConnections> e;
    ASSERT_EQ(Enumerator::Make(items, 0, e.put()), S_OK);
    CONNECTDATA out[2]{};
    ULONG fetched = 0;
    ASSERT_EQ(e->Next(2, out, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    out[0].pUnk->Release();
    EXPECT_EQ(e->Next(1, out, &fetched), S_FALSE);  // the same item fails again
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(e->Skip(1), S_OK);  // it was not passed over: one is left to skip
    EXPECT_EQ(e->Skip(1), S_FALSE);
    EXPECT_EQ(b.refs, 1u);  // no copy was handed out for it
}

}  // namespace
}  // namespace ovt::test
