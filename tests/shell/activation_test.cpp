// Activation: the library's class objects, aggregation, ProgIDs and classes
// found through the registry, and a host process that links only the
// platform and finds the component through the registry alone.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <string>

#include "ovt/text.h"
#include "platform/com/activation_registry.h"
#include "platform/registry/registry.h"
#include "shell/registered_classes.h"
#include "shell/registration.h"
#include "shell/run_program.h"
#include "support/smtp_test_support.h"

// Exercises activation at three levels: the entry points linked into this program, the public COM
// functions reading a temporary registry, and a separate host process that has to find the built
// library by itself. Outer stands in for a host object that aggregates a message, and
// RegistryActivationTest writes the keys for the registry cases. DllCanUnloadNow answers for the
// whole process, so an object left alive by one test would break the S_OK checks of another.
extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object);
extern "C" HRESULT DllCanUnloadNow();

namespace ovt::testing {
namespace {

namespace reg = platform::registry;

constexpr CLSID kUnknownClass = {0x1b2c3d4e, 0x0001, 0x4002, {0x80, 3, 4, 5, 6, 7, 8, 9}};

TEST(ClassObjects, AreHandedOutForTheComponentsClassesOnly) {
    const CLSID* classes[] = {&CLSID_ovtSmtpServer, &CLSID_SmtpMessage, &CLSID_SmtpUser,
                              &CLSID_SmtpUsers};
    for (const CLSID* clsid : classes) {
        ComPtr<IClassFactory> factory;
        EXPECT_EQ(DllGetClassObject(*clsid, IID_IClassFactory, factory.put_void()), S_OK);
        EXPECT_TRUE(factory);
        ComPtr<IUnknown> object;
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, object.put_void()), S_OK);
        ComPtr<IDispatch> dispatch;
        EXPECT_EQ(object.As(IID_IDispatch, &dispatch), S_OK);
    }

    // A non-null start value, never dereferenced, so that the null check below proves the failing
    // call cleared the output.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(DllGetClassObject(kUnknownClass, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(DllGetClassObject(CLSID_SmtpUser, IID_IClassFactory, nullptr), E_POINTER);
    out = reinterpret_cast<void*>(0x1);
    // The class is known here and only the interface is wrong, which gives a different error from
    // an unknown class.
    EXPECT_EQ(DllGetClassObject(CLSID_SmtpUser, IID_IDispatch, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
}

TEST(ClassObjects, LockServerAndLiveObjectsKeepTheLibraryLoaded) {
    // Precondition for the rest: no object or lock remains from an earlier test, or the later
    // results would say nothing about this one.
    ASSERT_EQ(DllCanUnloadNow(), S_OK);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(CLSID_SmtpUser, IID_IClassFactory, factory.put_void()), S_OK);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);  // a class object alone does not
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    ASSERT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);

    // A user the host holds keeps it, also after the server is gone.
    ComPtr<IovtSmtpServer> server = test::MakeServer();
    ComPtr<ISmtpUser> user;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ISmtpUser, user.put_void()), S_OK);
    // The server goes first, so the S_FALSE that follows can only be due to the user. The factory
    // is still held, but as shown above it does not count.
    server.Reset();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    user.Reset();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

// An object that aggregates a message: it owns the message's inner unknown
// and hands out the message's interfaces as its own.
class Outer final : public IUnknown {
  public:
    // Answers IUnknown itself, so the aggregate has a single identity, and passes other interfaces
    // to the inner unknown. No AddRef is needed on that path: the interface the message returns
    // has already counted itself on this object.
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (riid == IID_IUnknown) {
            *object = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        if (inner_ != nullptr) return inner_->QueryInterface(riid, object);
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    // Never deletes: the object lives on the test's stack, and the count is kept only so that the
    // test can read it.
    ULONG Release() override { return --refs_; }

    // Passes itself as the controlling object. With IID_IUnknown, inner_ receives the message's
    // own unknown, which keeps a count separate from refs_. That reference belongs to this object
    // until ReleaseInner.
    HRESULT Aggregate(REFIID riid) {
        return CoCreateInstance(CLSID_SmtpMessage, this, CLSCTX_INPROC_SERVER, riid,
                                reinterpret_cast<void**>(&inner_));
    }
    // Ends the message's life, so message interfaces must be released before this call. There is
    // no destructor to do it, so a test that aggregates successfully has to call it. Clearing the
    // pointer makes a second call harmless.
    void ReleaseInner() {
        if (inner_ != nullptr) inner_->Release();
        inner_ = nullptr;
    }
    IUnknown* inner() const { return inner_; }
    ULONG refs() const { return refs_; }

  private:
    // Starts at 1 for the test that owns the object, so 1 means that no interface is outstanding.
    ULONG refs_ = 1;
    IUnknown* inner_ = nullptr;
};

TEST(Aggregation, TheMessageServesItsOuterObject) {
    Outer outer;
    ASSERT_EQ(outer.Aggregate(IID_IUnknown), S_OK);
    ASSERT_NE(outer.inner(), nullptr);
    EXPECT_NE(outer.inner(), static_cast<IUnknown*>(&outer));

    ISmtpMessage* message = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_ISmtpMessage, reinterpret_cast<void**>(&message)), S_OK);
    // The message counts its references on the outer object and answers for it.
    EXPECT_EQ(outer.refs(), 2u);
    IUnknown* identity = nullptr;
    // Asking the message for IUnknown must lead back to the outer object. Returning the inner
    // unknown would give one object two identities.
    ASSERT_EQ(message->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
    identity->Release();
    Bstr from = Bstr::FromUtf8("<a@example.org>");
    ASSERT_EQ(message->put_MailFrom(from.get()), S_OK);
    Bstr back;
    ASSERT_EQ(message->get_MailFrom(back.put()), S_OK);
    EXPECT_EQ(back.utf8(), "<a@example.org>");
    // The count went from 1 to 2 with message, to 3 with identity and back to 2 on its release.
    // This call returns it to 1.
    message->Release();
    EXPECT_EQ(outer.refs(), 1u);
    outer.ReleaseInner();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);

    // Aggregation asks for the inner unknown and nothing else.
    Outer refused;
    EXPECT_EQ(refused.Aggregate(IID_ISmtpMessage), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(refused.inner(), nullptr);
}

class RegistryActivationTest : public ::testing::Test {
  protected:
    // Commits one transaction per call, so each value is visible to the next lookup. A failed
    // ASSERT leaves only this helper, and the calling test goes on.
    void Write(const std::u16string& key, const std::u16string& value) {
        reg::Transaction tx;
        ASSERT_EQ(reg::Registry::Configured().Begin(tx), S_OK);
        ASSERT_EQ(tx.CreateKey(key), S_OK);
        ASSERT_EQ(tx.SetDefault(key, value), S_OK);
        ASSERT_EQ(tx.Commit(), S_OK);
    }
    static std::u16string Key(const CLSID& clsid) {
        return u"CLSID\\" + platform::GuidKeyName(clsid);
    }

    // Redirects the registry before the test body runs and restores the setting afterwards, so the
    // tests do not touch the user's own registry.
    TempRegistry registry_;
};

TEST_F(RegistryActivationTest, ProgIdsFollowCurVerAndFallBackToTheirOwnClass) {
    const CLSID current = {0x11111111, 0, 0, {1, 1, 1, 1, 1, 1, 1, 1}};
    const CLSID own = {0x22222222, 0, 0, {2, 2, 2, 2, 2, 2, 2, 2}};
    const std::u16string currentText = platform::GuidKeyName(current);
    const std::u16string ownText = platform::GuidKeyName(own);
    Write(u"Test.Widget.3\\CLSID", currentText);
    Write(u"Test.Widget\\CLSID", ownText);
    Write(u"Test.Widget\\CurVer", u"Test.Widget.3");
    Write(u"Test.Stale\\CLSID", ownText);
    Write(u"Test.Stale\\CurVer", u"Test.Gone.9");
    Write(u"Test.LoopA\\CurVer", u"Test.LoopB");
    Write(u"Test.LoopB\\CurVer", u"Test.LoopA");
    Write(u"Test.BadClsid\\CLSID", u"not a class");

    // Test.Widget has a CLSID of its own, but CurVer takes precedence and leads through
    // Test.Widget.3 to current. LoopA and LoopB name each other and neither has a CLSID, so the
    // lookup has to stop with an error instead of going round. The lower-case row shows that key
    // names match regardless of case.
    const struct {
        const char16_t* progId;
        HRESULT expected;
        const CLSID* clsid;
    } cases[] = {
        {u"Test.Widget", S_OK, &current},  // the current version's class
        {u"test.widget.3", S_OK, &current},
        {u"Test.Stale", S_OK, &own},  // CurVer names nothing: its own CLSID
        {u"Test.LoopA", CO_E_CLASSSTRING, nullptr},
        {u"Test.BadClsid", CO_E_CLASSSTRING, nullptr},
        {u"Test.Missing", CO_E_CLASSSTRING, nullptr},
        {u"Test.Widget\\CLSID", CO_E_CLASSSTRING, nullptr},  // not a key name
        {u"", CO_E_CLASSSTRING, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(WideToNarrow(c.progId));
        CLSID clsid = GUID_NULL;
        // Not a linked class, so the public function asks the registry.
        EXPECT_EQ(CLSIDFromProgID(c.progId, &clsid), c.expected);
        // Failing rows carry no class, and only their result code is checked.
        if (c.clsid != nullptr) {
            EXPECT_EQ(clsid, *c.clsid);
        }
    }

    // Test.Widget.2 is not registered itself: the reverse lookup returns the stored name without
    // resolving it.
    Write(Key(own) + u"\\ProgID", u"Test.Widget.2");
    LPOLESTR progId = nullptr;
    ASSERT_EQ(ProgIDFromCLSID(own, &progId), S_OK);
    EXPECT_EQ(std::u16string(progId), u"Test.Widget.2");
    // The string was allocated for the caller, who has to free it with the COM allocator.
    CoTaskMemFree(progId);
    // ProgIDs point at this class, but it has no key under CLSID, and the reverse lookup starts
    // there.
    EXPECT_EQ(ProgIDFromCLSID(current, &progId), REGDB_E_CLASSNOTREG);
}

TEST_F(RegistryActivationTest, ClassesThatCannotBeLoadedReportWhy) {
    const CLSID missingFile = {0x33333333, 0, 0, {3, 3, 3, 3, 3, 3, 3, 3}};
    const CLSID noEntryPoint = {0x44444444, 0, 0, {4, 4, 4, 4, 4, 4, 4, 4}};
    // Nothing creates this file in the temporary directory, so loading fails. The platform library
    // in the next entry does load, but offers no class objects.
    Write(Key(missingFile) + u"\\InprocServer32", NarrowToWide(registry_.dir() + "/none.so"));
    Write(Key(noEntryPoint) + u"\\InprocServer32",
          NarrowToWide(BuildFile("src/libovtplatform.so")));
    const struct {
        const CLSID* clsid;
        HRESULT expected;
    } cases[] = {
        {&kUnknownClass, REGDB_E_CLASSNOTREG},
        {&missingFile, CO_E_DLLNOTFOUND},
        {&noEntryPoint, CO_E_ERRORINDLL},
    };
    for (const auto& c : cases) {
        void* object = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(CoCreateInstance(*c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
                  c.expected);
        EXPECT_EQ(object, nullptr);
    }
}

TEST_F(RegistryActivationTest, AHostThatLinksOnlyThePlatformFindsTheComponentInTheRegistry) {
    const std::string host = BuildFile("tests/shell/registry_host/ovt_registry_host");
    // The built library, registered under its real path.
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(BuildFile("src/libovtSmtpSrv.so").c_str(), resolved), nullptr);
    const std::string library = resolved;
    // The path is given explicitly because the component's code is also linked into this program,
    // whose own DllRegisterServer would register the program instead.
    ASSERT_EQ(shell::RegisterComponent(library), S_OK);

    const ProgramResult run = RunProgram({host, library});
    // An EXPECT, so that after a failure the loop below still shows which steps were missed.
    EXPECT_EQ(run.status, 0) << run.output;
    // The host tells each step it took; all of them must have been reached.
    for (const char* step : {"component not loaded at start", "type library loaded",
                             "ProgIDs resolved", "message round trip", "server greeted a client",
                             "library held by a user", "library free"}) {
        // Each step is searched for separately, so the order of the output is not checked.
        EXPECT_NE(run.output.find(std::string("ok: ") + step), std::string::npos) << step << "\n"
                                                                                  << run.output;
    }
}

}  // namespace
}  // namespace ovt::testing
