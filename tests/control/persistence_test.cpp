// The control's saved record: its bytes, loading it into another control,
// refusals and cut-short records, the needs-saving flag, and the record
// inside a storage.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ovt/ole.h"
#include "support/smtp_test_support.h"

namespace ovt::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds a record from its format: little-endian numbers, tagged values.
class Record {
  public:
    Record& U32(uint32_t v) { return Put(v, 4); }
    // The length counts bytes and includes the final NUL. For u"hi" it is 2 * 2 + 2 = 6, giving 08
    // 00, 06 00 00 00, 68 00 69 00, 00 00; an empty text still has length 2.
    Record& Text(std::u16string_view text) {
        Put(VT_BSTR, 2);
        Put(static_cast<uint32_t>(2 * text.size() + 2), 4);
        for (char16_t c : text) Put(c, 2);
        return Put(0, 2);
    }
    // The cast keeps the two's complement pattern, so -1 is written as four FF bytes.
    Record& I4(int32_t v) { return Put(VT_I4, 2).Put(static_cast<uint32_t>(v), 4); }
    // True is VARIANT_TRUE, which is -1 in 16 bits and so FF FF, not 01 00.
    Record& Bool(bool v) { return Put(VT_BOOL, 2).Put(v ? 0xFFFF : 0, 2); }
    Record& Raw(Bytes raw) {
        bytes.insert(bytes.end(), raw.begin(), raw.end());
        return *this;
    }
    Bytes bytes;

  private:
    // Lowest byte first: 0x300 with n = 4 becomes 00 03 00 00. Returning the record lets the calls
    // be chained in the order of the format.
    Record& Put(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
};

// The seven saved properties of a control, in the order of the record.
struct Settings {
    // Texts are held as UTF-8 and converted when they are written to a control or to a record.
    std::string bindIP, goodbye, greeting;
    LONG port = 0, timeout = 0;
    VARIANT_BOOL addFromLine = 0;
    SmtpAuthentications authentication = AuthInvalid;
    // Compares field by field, so one EXPECT_EQ covers every saved property and PrintTo shows both
    // sides on a mismatch.
    bool operator==(const Settings&) const = default;
};
void PrintTo(const Settings& v, std::ostream* os) {
    *os << "{" << v.bindIP << " | " << v.goodbye << " | " << v.greeting << " | " << v.port << " | "
        << v.timeout << " | " << v.addFromLine << " | " << v.authentication << "}";
}

// The results of the getters are not checked: one that fails leaves the field at its initial
// value, which then shows up in the comparison.
Settings Read(IovtSmtpServer* s) {
    Settings v;
    v.bindIP = Text(s, &IovtSmtpServer::get_BindIP);
    v.goodbye = Text(s, &IovtSmtpServer::get_GoodbyeMessage);
    v.greeting = Text(s, &IovtSmtpServer::get_GreetingMessage);
    s->get_Port(&v.port);
    s->get_Timeout(&v.timeout);
    s->get_AddFromLine(&v.addFromLine);
    s->get_Authentication(&v.authentication);
    return v;
}

// Sets the properties through their normal setters. Failures are not reported here; they surface
// when the caller compares the saved bytes or the settings read back.
void Write(IovtSmtpServer* s, const Settings& v) {
    s->put_BindIP(Bstr::FromUtf8(v.bindIP).get());
    s->put_GoodbyeMessage(Bstr::FromUtf8(v.goodbye).get());
    s->put_GreetingMessage(Bstr::FromUtf8(v.greeting).get());
    s->put_Port(v.port);
    s->put_Timeout(v.timeout);
    s->put_AddFromLine(v.addFromLine);
    s->put_Authentication(v.authentication);
}

// Settings unlike the defaults in every field, with text beyond ASCII.
const Settings kChanged = {"127.0.0.1",
                           "",
                           "Grüße ☃ from the test",
                           2525,
                           -1,
                           VARIANT_FALSE,
                           static_cast<SmtpAuthentications>(AuthLogin | AuthPlain)};

// Builds the expected bytes without the control's Save, so that comparing the two checks the
// format itself and not merely that Save and Load agree.
Record RecordOf(const Settings& v) {
    Record r;
    r.U32(0x300)
        .Text(NarrowToWide(v.bindIP))
        .Text(NarrowToWide(v.goodbye))
        .Text(NarrowToWide(v.greeting))
        .I4(v.port)
        .I4(v.timeout)
        .Bool(v.addFromLine != 0)
        .I4(v.authentication);
    return r;
}

ComPtr<IPersistStreamInit> PersistOf(IovtSmtpServer* s) {
    ComPtr<IPersistStreamInit> p;
    s->QueryInterface(IID_IPersistStreamInit, p.put_void());
    return p;
}

Bytes StreamBytes(IStream* s) {
    STATSTG stat{};
    // STATFLAG_NONAME leaves out the stream's name, which the caller would otherwise have to free.
    s->Stat(&stat, STATFLAG_NONAME);
    Bytes all(stat.cbSize.QuadPart);
    // After a save the position is at the end, so it goes back to the start; otherwise the read
    // would return nothing.
    s->Seek(LARGE_INTEGER{0}, STREAM_SEEK_SET, nullptr);
    ULONG got = 0;
    s->Read(all.data(), static_cast<ULONG>(all.size()), &got);
    // Keeps only what was actually read, so a short read shows as a shorter record instead of
    // trailing zeros.
    all.resize(got);
    return all;
}

// Saves into an empty, growing memory stream and returns its whole content. Save is asked to clear
// the needs-saving flag, though the control keeps the flag set.
Bytes SavedRecord(IovtSmtpServer* s) {
    ComPtr<IStream> stream;
    CreateMemoryStream(nullptr, 0, stream.put());
    EXPECT_EQ(PersistOf(s)->Save(stream.get(), TRUE), S_OK);
    return StreamBytes(stream.get());
}

// Puts the bytes in a fresh stream positioned at its start and returns Load's own result, so
// callers can test refusals too.
HRESULT LoadBytes(IovtSmtpServer* s, const Bytes& bytes) {
    ComPtr<IStream> stream;
    CreateMemoryStream(bytes.data(), static_cast<ULONG>(bytes.size()), stream.put());
    return PersistOf(s)->Load(stream.get());
}

// Records which properties were announced, in order. It lives on the test's stack, so AddRef and
// Release return fixed numbers and keep no count; the sink has to be declared before the control
// to be destroyed after it.
class ChangeSink final : public IPropertyNotifySink {
  public:
    std::vector<DISPID> changed;
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IUnknown || riid == IID_IPropertyNotifySink) {
            *object = static_cast<IPropertyNotifySink*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT OnChanged(DISPID id) override {
        changed.push_back(id);
        return S_OK;
    }
    HRESULT OnRequestEdit(DISPID) override { return S_OK; }
};

// The tests drop the cookie and do not unadvise, so the connection lasts until the control is
// destroyed.
DWORD Advise(IovtSmtpServer* s, IPropertyNotifySink* sink) {
    ComPtr<IConnectionPointContainer> container;
    s->QueryInterface(IID_IConnectionPointContainer, container.put_void());
    ComPtr<IConnectionPoint> point;
    container->FindConnectionPoint(IID_IPropertyNotifySink, point.put());
    DWORD cookie = 0;
    point->Advise(sink, &cookie);
    return cookie;
}

TEST(SavedRecord, ANewControlSavesItsDefaultsByteForByte) {
    ComPtr<IovtSmtpServer> control = MakeServer();
    // Both the goodbye and the greeting start out as this text, while BindIP is empty.
    const std::u16string greeting = u"Orvanta! COM Smtp server version 1.2.0.0";
    Record expected;
    expected.U32(0x300).Text(u"").Text(greeting).Text(greeting).I4(25).I4(120).Bool(true).I4(
        AuthNone);
    const Bytes saved = SavedRecord(control.get());
    EXPECT_EQ(saved, expected.bytes);
    // The places the format fixes literally: Port, Timeout, AddFromLine, Authentication.
    const Bytes tail = {0x03, 0x00, 0x19, 0x00, 0x00, 0x00, 0x03, 0x00, 0x78, 0x00, 0x00,
                        0x00, 0x0B, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00};
    // Guards the iterator arithmetic below. The tail is 22 bytes: two numbers of 6, a boolean of 4
    // and a number of 6, with 25 stored as 0x19 and 120 as 0x78.
    ASSERT_GE(saved.size(), tail.size());
    EXPECT_EQ(Bytes(saved.end() - tail.size(), saved.end()), tail);
    // Four bytes of version, then the empty BindIP: a two-byte tag, a four-byte length of 2 and
    // the two-byte NUL, 12 in all.
    EXPECT_EQ(Bytes(saved.begin(), saved.begin() + 12),
              (Bytes{0x00, 0x03, 0x00, 0x00, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

TEST(SavedRecord, RoundTripsIntoAnotherControlThroughDispatchWrites) {
    ComPtr<IovtSmtpServer> source = MakeServer();
    Write(source.get(), kChanged);
    const Bytes saved = SavedRecord(source.get());
    // Compared as bytes before loading, so a save and a load that share the same mistake cannot
    // cancel each other out.
    EXPECT_EQ(saved, RecordOf(kChanged).bytes);
    // AddFromLine false: its value record just before Authentication's six bytes.
    ASSERT_GE(saved.size(), 10u);
    EXPECT_EQ(Bytes(saved.end() - 10, saved.end() - 6), (Bytes{0x0B, 0x00, 0x00, 0x00}));

    ChangeSink sink;  // outlives the control, which holds it
    ComPtr<IovtSmtpServer> target = MakeServer();
    // Connected before the load, so that the sink sees each write the load makes.
    Advise(target.get(), &sink);
    ASSERT_EQ(LoadBytes(target.get(), saved), S_OK);
    EXPECT_EQ(Read(target.get()), kChanged);
    // Each stored write notified, in record order; Authentication only stores.
    EXPECT_EQ(sink.changed, (std::vector<DISPID>{1, 2, 3, 4, 5, 12}));
}

// 0x300 and 0x301 sit on either side of the limit. 0xFFFFFFFF shows that the comparison is
// unsigned: read as a signed number it would be -1 and pass as an old version.
TEST(SavedRecord, VersionsUpTo0x300AreReadAndLaterOnesRefusedWithNothingChanged) {
    const struct {
        uint32_t version;
        HRESULT result;
    } cases[] = {{0x300, S_OK}, {0x2FF, S_OK}, {0, S_OK}, {0x301, E_FAIL}, {0xFFFFFFFF, E_FAIL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        ChangeSink sink;  // outlives the control, which holds it
        ComPtr<IovtSmtpServer> control = MakeServer();
        const Settings before = Read(control.get());
        Bytes bytes = RecordOf(kChanged).bytes;
        Record version;
        version.U32(c.version);
        // Only the first four bytes are replaced. The rest keeps the 0x300 layout, so the older
        // versions are expected to be read in that same layout.
        std::copy(version.bytes.begin(), version.bytes.end(), bytes.begin());
        Advise(control.get(), &sink);
        EXPECT_EQ(LoadBytes(control.get(), bytes), c.result);
        EXPECT_EQ(Read(control.get()), c.result == S_OK ? kChanged : before);
        if (FAILED(c.result)) {
            // A refused version must be noticed before the first property write, so no
            // notification may have gone out.
            EXPECT_TRUE(sink.changed.empty());
        }
    }
}

// Loading applies each value as soon as it is read and does not roll back, so a record cut at some
// point leaves the complete values before the cut in the control.
TEST(SavedRecord, ACutShortRecordFailsWithTheEarlierPropertiesApplied) {
    const Bytes full = RecordOf(kChanged).bytes;
    // The offset just past the greeting: 4 for the version, 26 for the nine characters of BindIP,
    // 8 for the empty goodbye and 50 for the 21 UTF-16 units of the greeting, 88 in all. The cut
    // at 88 + 4 thus keeps Port's tag and half of its value.
    const size_t greetingEnd = 4 + (2 + 4 + 2 * 9 + 2) + (2 + 4 + 2) +
                               (2 + 4 + 2 * NarrowToWide(kChanged.greeting).size() + 2);
    const struct {
        size_t length;
        int applied;  // properties of the record that reach the control
    } cases[] = {
        {0, 0},                // not even the version
        {3, 0},                // inside the version
        {4, 0},                // the version alone
        {5, 0},                // inside BindIP's tag
        {4 + 2 + 4 + 10, 0},   // inside BindIP's text
        {greetingEnd - 1, 2},  // inside the greeting's NUL
        {greetingEnd + 4, 3},  // inside Port's value
        {full.size() - 1, 6},  // Authentication's last byte missing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        ComPtr<IovtSmtpServer> control = MakeServer();
        // A new control counts as needing to be saved, and saving does not clear that. Loading its
        // own record does, without changing a value, so the check at the end of the loop can tell
        // whether the failed load wrote anything.
        ASSERT_EQ(LoadBytes(control.get(), SavedRecord(control.get())), S_OK);  // now clean
        const Settings before = Read(control.get());
        EXPECT_EQ(LoadBytes(control.get(), Bytes(full.begin(), full.begin() + c.length)), E_FAIL);
        // Each condition adds one more property in record order, so applied = 3 means BindIP,
        // goodbye and greeting are new and the rest is as before.
        Settings expected = before;
        if (c.applied >= 1) expected.bindIP = kChanged.bindIP;
        if (c.applied >= 2) expected.goodbye = kChanged.goodbye;
        if (c.applied >= 3) expected.greeting = kChanged.greeting;
        if (c.applied >= 4) expected.port = kChanged.port;
        if (c.applied >= 5) expected.timeout = kChanged.timeout;
        if (c.applied >= 6) expected.addFromLine = kChanged.addFromLine;
        EXPECT_EQ(Read(control.get()), expected);
        // Applied writes marked the control; a failed load does not clear that.
        EXPECT_EQ(PersistOf(control.get())->IsDirty(), c.applied > 0 ? S_OK : S_FALSE);
    }
}

TEST(SavedRecord, ValuesAreConvertedToThePropertyTypeOrRefused) {
    // Three valid texts come before the value under test, so the greeting reads "hi" even when
    // Port is refused.
    const Bytes head = Record().U32(0x300).Text(u"").Text(u"bye").Text(u"hi").bytes;
    // Valid values follow Port, so a failure comes from the Port record itself and not from a
    // record that ends too soon.
    const Bytes tail = Record().I4(60).Bool(true).I4(AuthNone).bytes;
    const struct {
        const char* what;
        Bytes port;  // the value record in Port's place
        HRESULT result;
        LONG port_after;
    } cases[] = {
        {"a 16-bit integer", {0x02, 0x00, 0x50, 0x00}, S_OK, 80},
        {"a text of digits", Record().Text(u"2526").bytes, S_OK, 2526},
        {"a text of letters", Record().Text(u"many").bytes, E_FAIL, 25},
        {"an unknown tag", {0x42, 0x00, 0x01, 0x00, 0x00, 0x00}, E_FAIL, 25},
        {"a text of odd length", {0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x41}, E_FAIL, 25},
    };
    // Conversion accepts other types that can represent a port: the 16-bit 0x50 gives 80 and the
    // text "2526" gives 2526. The text "many", the unknown tag and the one-byte text, which cannot
    // hold a UTF-16 unit, leave the default of 25.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IovtSmtpServer> control = MakeServer();
        Bytes bytes = head;
        bytes.insert(bytes.end(), c.port.begin(), c.port.end());
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        EXPECT_EQ(LoadBytes(control.get(), bytes), c.result);
        LONG port = 0;
        control->get_Port(&port);
        EXPECT_EQ(port, c.port_after);
        EXPECT_EQ(Text(control.get(), &IovtSmtpServer::get_GreetingMessage), "hi");
    }
}

// BindIP comes first in the record, and a started control refuses to change it. The load ends at
// that first write, so not even the later properties are touched.
TEST(SavedRecord, LoadWhileStartedFailsAtBindIPAndChangesNothing) {
    LONG port = 0;
    ComPtr<IovtSmtpServer> control = StartServer(&port);
    ASSERT_TRUE(control);
    const Settings before = Read(control.get());
    EXPECT_EQ(LoadBytes(control.get(), RecordOf(kChanged).bytes), E_FAIL);
    EXPECT_EQ(Read(control.get()), before);
    control->Stop();
}

// The stream and the storage interface report one shared flag: what is done through one is seen
// through the other.
TEST(SavedRecord, TheNeedsSavingFlagFollowsLoadsAndWrites) {
    ComPtr<IovtSmtpServer> control = MakeServer();
    ComPtr<IPersistStreamInit> persist = PersistOf(control.get());
    ComPtr<IPersistStorage> storage;
    control->QueryInterface(IID_IPersistStorage, storage.put_void());

    EXPECT_EQ(persist->IsDirty(), S_OK);  // new
    ComPtr<IStream> stream;
    CreateMemoryStream(nullptr, 0, stream.put());
    ASSERT_EQ(persist->Save(stream.get(), TRUE), S_OK);
    EXPECT_EQ(persist->IsDirty(), S_OK);  // saving does not clear it

    ASSERT_EQ(LoadBytes(control.get(), RecordOf(kChanged).bytes), S_OK);
    EXPECT_EQ(persist->IsDirty(), S_FALSE);
    EXPECT_EQ(storage->IsDirty(), S_FALSE);
    // The write is accepted without setting the flag, so a change to Authentication alone does not
    // make a container save the control.
    control->put_Authentication(AuthAny);
    EXPECT_EQ(persist->IsDirty(), S_FALSE);  // Authentication only stores
    EXPECT_EQ(persist->InitNew(), S_OK);
    EXPECT_EQ(persist->IsDirty(), S_FALSE);  // a stream's InitNew changes nothing
    // An ordinary property write after a load sets the flag, which also shows that the S_FALSE
    // answers above were not simply a flag that is stuck.
    control->put_Port(2526);
    EXPECT_EQ(persist->IsDirty(), S_OK);

    // The port write left the flag set. Loading clears it again, so the S_OK after the storage's
    // InitNew can only come from that call.
    ASSERT_EQ(LoadBytes(control.get(), RecordOf(kChanged).bytes), S_OK);
    ComPtr<IStorage> fresh;
    CreateMemoryStorage(fresh.put());
    EXPECT_EQ(storage->InitNew(fresh.get()), S_OK);
    EXPECT_EQ(persist->IsDirty(), S_OK);  // a storage's InitNew sets it
}

TEST(SavedRecord, IdentifiesTheControlAndDoesNotKnowItsSize) {
    ComPtr<IovtSmtpServer> control = MakeServer();
    ComPtr<IPersistStreamInit> persist = PersistOf(control.get());
    ComPtr<IPersist> plain;
    ComPtr<IPersistStorage> storage;
    control->QueryInterface(IID_IPersist, plain.put_void());
    control->QueryInterface(IID_IPersistStorage, storage.put_void());
    // Each of these interfaces derives from IPersist; the casts give the list a single element
    // type. A container may ask for the class id through whichever it holds.
    for (IPersist* p : {static_cast<IPersist*>(persist.get()), plain.get(),
                        static_cast<IPersist*>(storage.get())}) {
        CLSID clsid{};
        ASSERT_EQ(p->GetClassID(&clsid), S_OK);
        EXPECT_EQ(clsid, CLSID_ovtSmtpServer);
    }
    ULARGE_INTEGER size{};
    // The size depends on the texts, and the control declines to compute it, so a container cannot
    // rely on it to reserve space.
    EXPECT_EQ(persist->GetSizeMax(&size), E_NOTIMPL);
}

// A stream that takes `room` bytes and then refuses, as a full disk would.
class FullStream final : public IStream {
  public:
    // The limit covers all writes together, not each write. The object stays on the test's stack,
    // so its reference counts are fixed numbers.
    explicit FullStream(size_t room) : room_(room) {}
    Bytes written;
    // Refuses every query, so the control has to manage with the IStream pointer it was given.
    HRESULT QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT Read(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT Write(const void* buffer, ULONG size, ULONG* done) override {
        // All or nothing: a write that would pass the limit stores no part of itself. With room
        // for 10 and 8 bytes written, a write of 4 is refused and 8 remain.
        if (written.size() + size > room_) return STG_E_MEDIUMFULL;
        const auto* b = static_cast<const uint8_t*>(buffer);
        written.insert(written.end(), b, b + size);
        if (done != nullptr) *done = size;
        return S_OK;
    }
    HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    HRESULT SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
        return E_NOTIMPL;
    }
    HRESULT Commit(DWORD) override { return E_NOTIMPL; }
    HRESULT Revert() override { return E_NOTIMPL; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
    HRESULT Clone(IStream**) override { return E_NOTIMPL; }

  private:
    size_t room_;
};

TEST(SavedRecord, AFailingStreamEndsSavingWithItsFailure) {
    ComPtr<IovtSmtpServer> control = MakeServer();
    const Bytes whole = SavedRecord(control.get());
    // Three bytes short falls within the four-byte value of Authentication, the last in the
    // record, so the failure comes at the very end of saving.
    FullStream full(whole.size() - 3);
    EXPECT_EQ(PersistOf(control.get())->Save(&full, TRUE), STG_E_MEDIUMFULL);
    // What was written stays written: the record up to the refused value.
    ASSERT_FALSE(full.written.empty());
    // Compared as a prefix, not against a fixed length, so the test does not depend on how the
    // control splits a value into writes.
    EXPECT_EQ(full.written, Bytes(whole.begin(), whole.begin() + full.written.size()));
}

TEST(SavedRecord, LivesInTheContentsStreamOfAStorage) {
    ComPtr<IovtSmtpServer> source = MakeServer();
    Write(source.get(), kChanged);
    ComPtr<IPersistStorage> persist;
    ASSERT_EQ(source->QueryInterface(IID_IPersistStorage, persist.put_void()), S_OK);
    ComPtr<IStorage> storage;
    ASSERT_EQ(CreateMemoryStorage(storage.put()), S_OK);
    // The first save says the storage is not the one the control was loaded from, the second that
    // it is. Both have to write the same stream.
    ASSERT_EQ(persist->Save(storage.get(), FALSE), S_OK);
    ASSERT_EQ(persist->Save(storage.get(), TRUE), S_OK);  // replaces, does not append
    // Ends the save sequence that the storage protocol requires; null means the control stays with
    // the storage it has.
    ASSERT_EQ(persist->SaveCompleted(nullptr), S_OK);

    ComPtr<IStream> contents;
    ASSERT_EQ(storage->OpenStream(u"Contents", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0,
                                  contents.put()),
              S_OK);
    // An exact comparison also catches appending: two saves one after the other would give a
    // stream twice as long.
    EXPECT_EQ(StreamBytes(contents.get()), RecordOf(kChanged).bytes);
    // While a stream holds Contents open, the control cannot replace it.
    EXPECT_EQ(persist->Save(storage.get(), TRUE), STG_E_ACCESSDENIED);
    // The exclusive open would also stand in the way of the load below, so the stream is released
    // first.
    contents.Reset();

    ComPtr<IovtSmtpServer> target = MakeServer();
    ComPtr<IPersistStorage> targetPersist;
    target->QueryInterface(IID_IPersistStorage, targetPersist.put_void());
    ASSERT_EQ(targetPersist->Load(storage.get()), S_OK);
    EXPECT_EQ(Read(target.get()), kChanged);
    // Loading from a storage clears the needs-saving flag just as loading from a stream does.
    EXPECT_EQ(targetPersist->IsDirty(), S_FALSE);
}

TEST(SavedRecord, AStorageWithoutContentsGivesItsFailureAndNothingIsApplied) {
    ComPtr<IStorage> storage;
    ASSERT_EQ(CreateMemoryStorage(storage.put()), S_OK);
    ComPtr<IStream> other;
    // A stream under another name makes the storage non-empty, so the failure shows that the
    // control looks for its stream by name.
    storage->CreateStream(u"Other", STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, 0, 0,
                          other.put());
    other.Reset();
    ComPtr<IovtSmtpServer> control = MakeServer();
    const Settings before = Read(control.get());
    ComPtr<IPersistStorage> persist;
    control->QueryInterface(IID_IPersistStorage, persist.put_void());
    // The storage's own error reaches the caller unchanged, whereas a damaged record gives E_FAIL.
    EXPECT_EQ(persist->Load(storage.get()), STG_E_FILENOTFOUND);
    EXPECT_EQ(Read(control.get()), before);
    // The control still counts as new and unsaved, as the failed load did not clear the flag.
    EXPECT_EQ(persist->IsDirty(), S_OK);
}

TEST(SavedRecord, SurvivesAFileStorageBetweenSessions) {
    TempDir dir;
    const std::string path = dir.File("form.stg");
    {
        // This scope releases the first control and its storage before the file is opened again,
        // so the second half depends on the file alone.
        ComPtr<IovtSmtpServer> source = MakeServer();
        Write(source.get(), kChanged);
        ComPtr<IPersistStorage> persist;
        source->QueryInterface(IID_IPersistStorage, persist.put_void());
        ComPtr<IStorage> storage;
        ASSERT_EQ(CreateFileStorage(path.c_str(), STGM_READWRITE | STGM_CREATE, storage.put()),
                  S_OK);
        ASSERT_EQ(persist->Save(storage.get(), FALSE), S_OK);
        // Commits the storage while it is still open, so that the saved stream is in the file for
        // the later session.
        ASSERT_EQ(storage->Commit(STGC_DEFAULT), S_OK);
    }
    ComPtr<IStorage> storage;
    ASSERT_EQ(OpenFileStorage(path.c_str(), STGM_READ, storage.put()), S_OK);
    ComPtr<IovtSmtpServer> target = MakeServer();
    ComPtr<IPersistStorage> persist;
    target->QueryInterface(IID_IPersistStorage, persist.put_void());
    ASSERT_EQ(persist->Load(storage.get()), S_OK);
    EXPECT_EQ(Read(target.get()), kChanged);
}

TEST(PropertyPages, TheControlNamesOnlyTheGeneralPage) {
    ComPtr<IovtSmtpServer> control = MakeServer();
    ComPtr<ISpecifyPropertyPages> pages;
    ASSERT_EQ(control->QueryInterface(IID_ISpecifyPropertyPages, pages.put_void()), S_OK);
    CAUUID list{};
    ASSERT_EQ(pages->GetPages(&list), S_OK);
    // Must hold before the first element is read.
    ASSERT_EQ(list.cElems, 1u);
    EXPECT_EQ(list.pElems[0], CLSID_SmtpServerPropPage_General);
    // GetPages allocates the array in task memory and passes ownership to the caller.
    CoTaskMemFree(list.pElems);
}

}  // namespace
}  // namespace ovt::test
