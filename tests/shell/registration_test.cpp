// Registering and unregistering the component: the class entries and the
// type library in a temporary registry, resolving ProgIDs afterwards, and the
// ovt-regsvr tool on the built library.
#include "shell/registration.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "ovt/text.h"
#include "ovt/version.h"
#include "platform/com/activation_registry.h"
#include "platform/registry/registry.h"
#include "shell/registered_classes.h"
#include "shell/registry_dump.h"
#include "shell/run_program.h"
#include "shell/type_library.h"
#include "support/smtp_test_support.h"

namespace ovt::testing {
namespace {

namespace reg = platform::registry;

// The real path of the built component library, found from the build tree
// rather than from the loaded library.
std::string BuiltLibrary() {
    const std::string link = BuildFile("src/libovtSmtpSrv.so");
    char resolved[PATH_MAX];
    return !link.empty() && realpath(link.c_str(), resolved) != nullptr ? resolved : "";
}

Lines TypeLibraryEntries(const std::string& module) {
    const std::string version = "TypeLib\\" + Braced(LIBID_OVTSMTPSERVERLib) + "\\1.0";
    return {"TypeLib",
            "TypeLib\\" + Braced(LIBID_OVTSMTPSERVERLib),
            version + " = Orvanta! COM SMTP Server ActiveX Control",
            version + "\\0",
            version + "\\0\\linux = " + module,
            version + "\\FLAGS = 0",
            version + "\\HELPDIR = " + module.substr(0, module.rfind('/'))};
}

Lines ExpectedWithTypeLibrary(const std::string& module) {
    Lines lines = ExpectedRegistration(module);
    Lines typeLib = TypeLibraryEntries(module);
    lines.insert(lines.end(), typeLib.begin(), typeLib.end());
    std::sort(lines.begin(), lines.end());
    return lines;
}

Lines Current() {
    reg::Snapshot snapshot;
    EXPECT_EQ(reg::Registry::Configured().Read(snapshot), S_OK);
    return Dump(snapshot.Keys());
}

class RegistrationTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(library_.empty()) << "OVT_BUILD_DIR is not set"; }

    // Keys of other software that registration must leave alone.
    void AddForeignKeys() {
        reg::Transaction tx;
        ASSERT_EQ(reg::Registry::Configured().Begin(tx), S_OK);
        ASSERT_EQ(tx.CreateKey(u"CLSID\\{00000000-1111-2222-3333-444444444444}\\InprocServer32"),
                  S_OK);
        ASSERT_EQ(tx.CreateKey(u"Orvanta.Unrelated\\CLSID"), S_OK);
        ASSERT_EQ(tx.CreateKey(u"TypeLib\\{00000000-1111-2222-3333-555555555555}\\2.0\\0\\linux"),
                  S_OK);
        // Another version of the component's own library.
        ASSERT_EQ(tx.CreateKey(u"TypeLib\\" + NarrowToWide(Braced(LIBID_OVTSMTPSERVERLib)) +
                               u"\\1.1\\0\\linux"),
                  S_OK);
        ASSERT_EQ(tx.Commit(), S_OK);
    }

    // Registration as a tool does it: the built library's own entry point,
    // which finds the library's path itself, in a process of its own. (This
    // program links the component's code in, so its DllRegisterServer would
    // register the program instead.)
    HRESULT RegisterBuiltLibrary() {
        const ProgramResult run = RunProgram({BuildFile("tools/regsvr/ovt-regsvr"), library_});
        EXPECT_EQ(run.status, 0) << run.output;
        return run.status == 0 ? S_OK : E_FAIL;
    }

    TempRegistry registry_;
    const std::string library_ = BuiltLibrary();
};

TEST_F(RegistrationTest, ProgIdsResolveThroughTheRegistryAfterRegistration) {
    ASSERT_EQ(DllRegisterServer(), S_OK);
    const struct {
        const char16_t* progId;
        const CLSID* clsid;
    } cases[] = {
        {u"Orvanta.ovtSmtpServer", &CLSID_ovtSmtpServer},  // through CurVer
        {u"Orvanta.ovtSmtpServer.1", &CLSID_ovtSmtpServer},
        {u"Orvanta.SmtpMessage", &CLSID_SmtpMessage},  // no CurVer
        {u"orvanta.smtpuser.2", &CLSID_SmtpUser},
        {u"Orvanta.SmtpUsers", &CLSID_SmtpUsers},
    };
    for (const auto& c : cases) {
        CLSID clsid = GUID_NULL;
        EXPECT_EQ(platform::ClsidFromProgIdInRegistry(c.progId, &clsid), S_OK)
            << WideToNarrow(c.progId);
        EXPECT_EQ(clsid, *c.clsid) << WideToNarrow(c.progId);
    }
    std::u16string progId;
    ASSERT_EQ(platform::ProgIdFromClsidInRegistry(CLSID_ovtSmtpServer, &progId), S_OK);
    EXPECT_EQ(progId, u"Orvanta.ovtSmtpServer.1");
    EXPECT_EQ(platform::ProgIdFromClsidInRegistry(CLSID_SmtpServerPropPage_General, &progId),
              REGDB_E_CLASSNOTREG);
}

TEST_F(RegistrationTest, RegisteringAgainReplacesAnOlderRegistration) {
    ASSERT_EQ(shell::RegisterComponent("/old/place/libovtSmtpSrv.so"), S_OK);
    {
        // What an older registration might have left in the class keys.
        reg::Transaction tx;
        ASSERT_EQ(reg::Registry::Configured().Begin(tx), S_OK);
        const std::u16string server = NarrowToWide("CLSID\\" + Braced(CLSID_ovtSmtpServer));
        ASSERT_EQ(tx.CreateKey(server + u"\\Stale\\Deeper"), S_OK);
        ASSERT_EQ(tx.CreateKey(server + u"\\Control\\Old"), S_OK);
        ASSERT_EQ(tx.Commit(), S_OK);
    }
    ASSERT_EQ(RegisterBuiltLibrary(), S_OK);
    ASSERT_EQ(RegisterBuiltLibrary(), S_OK);
    EXPECT_EQ(Current(), ExpectedWithTypeLibrary(library_));
}

TEST_F(RegistrationTest, UnregisteringRemovesTheComponentAndKeepsWhatIsNotItsOwn) {
    ASSERT_EQ(DllRegisterServer(), S_OK);
    ASSERT_EQ(DllUnregisterServer(), S_OK);
    EXPECT_EQ(Current(), (Lines{"CLSID", "TypeLib"}));
    // Nothing left to remove is no failure.
    EXPECT_EQ(DllUnregisterServer(), S_OK);

    AddForeignKeys();
    const Lines foreign = Current();
    ASSERT_EQ(DllRegisterServer(), S_OK);
    ASSERT_EQ(DllUnregisterServer(), S_OK);
    EXPECT_EQ(Current(), foreign);
    CLSID clsid;
    EXPECT_EQ(platform::ClsidFromProgIdInRegistry(u"Orvanta.ovtSmtpServer", &clsid),
              CO_E_CLASSSTRING);
}

TEST_F(RegistrationTest, AnUnreadableRegistryFailsRegistrationAndIsLeftAlone) {
    const std::string garbage = "not a registry\n";
    std::ofstream(registry_.file()) << garbage;
    EXPECT_EQ(DllRegisterServer(), REGDB_E_INVALIDVALUE);
    EXPECT_EQ(DllUnregisterServer(), REGDB_E_INVALIDVALUE);
    EXPECT_EQ(test::ReadFile(registry_.file()), garbage);
}

// Every class and the type library, registered under the library's real path
// (a host that links only the platform then loads that type library:
// tests/shell/registry_host), and removed again.
TEST_F(RegistrationTest, RegsvrToolRegistersAndUnregistersTheBuiltLibrary) {
    const std::string tool = BuildFile("tools/regsvr/ovt-regsvr");
    ProgramResult run = RunProgram({tool, library_});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("DllRegisterServer"), std::string::npos) << run.output;
    EXPECT_EQ(Current(), ExpectedWithTypeLibrary(library_));

    run = RunProgram({tool, "-u", library_});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(Current(), (Lines{"CLSID", "TypeLib"}));

    // A file that is no component library, a library without the entry
    // point, and no library at all.
    EXPECT_EQ(RunProgram({tool, registry_.dir() + "/missing.so"}).status, 2);
    EXPECT_EQ(RunProgram({tool, BuildFile("src/libovtplatform.so")}).status, 2);
    EXPECT_EQ(RunProgram({tool}).status, 2);
    EXPECT_EQ(Current(), (Lines{"CLSID", "TypeLib"}));
}

TEST(VersionInfo, AgreesWithTheServerAndTheLibraryFile) {
    const VersionInfo& v = GetComponentVersionInfo();
    // The numeric and text forms, and the server's Version property.
    char text[32];
    std::snprintf(text, sizeof text, "%u, %u, %u, %u", v.fileVersion[0], v.fileVersion[1],
                  v.fileVersion[2], v.fileVersion[3]);
    EXPECT_EQ(WideToNarrow(v.fileVersionText), text);
    EXPECT_EQ(WideToNarrow(v.productVersionText), text);
    EXPECT_EQ(std::vector<uint16_t>(v.fileVersion, v.fileVersion + 4),
              std::vector<uint16_t>(v.productVersion, v.productVersion + 4));
    ComPtr<IovtSmtpServer> server = test::MakeServer();
    Bstr version;
    ASSERT_EQ(server->get_Version(version.put()), S_OK);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", v.fileVersion[0], v.fileVersion[1],
                  v.fileVersion[2], v.fileVersion[3]);
    EXPECT_EQ(version.utf8(), text);
    // The shared library carries the same version in its file name.
    std::snprintf(text, sizeof text, ".so.%u.%u.%u", v.fileVersion[0], v.fileVersion[1],
                  v.fileVersion[2]);
    EXPECT_TRUE(BuiltLibrary().ends_with(text)) << BuiltLibrary();
}

}  // namespace
}  // namespace ovt::testing
