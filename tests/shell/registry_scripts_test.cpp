/*
 * Runs the component's registration scripts in transactions on a registry kept in a temporary
 * directory, then compares a snapshot with the expected registration. The fixture points
 * OVT_REGISTRY at that directory before a test and restores it afterwards, so the environment must
 * be set before the registry is first opened. RunAll writes or removes the entries in one commit,
 * and Current reads back what was committed. Tests add stale or foreign keys between runs to show
 * what the scripts clear and what they leave alone.
 */
#include "shell/registry_scripts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ovt/smtp_interfaces.h"
#include "ovt/text.h"
#include "platform/registry/registry.h"
#include "shell/registered_classes.h"
#include "shell/registry_dump.h"
#include "shell/registry_script.h"

namespace rs = ovt::shell::registry_script;
namespace reg = ovt::platform::registry;
using ovt::testing::Dump;
using ovt::testing::Lines;

namespace {

using ovt::testing::Braced;
using ovt::testing::ExpectedRegistration;

class RegistryScriptsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "ovtregs.XXXXXX").string();
        // mkdtemp replaces the X's in place, so pattern holds the real directory name only after
        // this call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        if (const char* old = std::getenv("OVT_REGISTRY")) oldRegistry_ = old;
        setenv("OVT_REGISTRY", (dir_ + "/registry").c_str(), 1);
    }
    void TearDown() override {
        if (oldRegistry_)
            setenv("OVT_REGISTRY", oldRegistry_->c_str(), 1);
        else
            unsetenv("OVT_REGISTRY");
        std::filesystem::remove_all(dir_);
    }

    // Runs every class script in table order in one transaction.
    void RunAll(bool registering, const std::string& module) {
        reg::Transaction tx;
        ASSERT_EQ(reg::Registry::Configured().Begin(tx), S_OK);
        // The module path of the tests holds a quote, which has to be doubled to survive inside a
        // quoted script string.
        rs::Replacements replacements = {{"MODULE", rs::DoubleQuotes(module)}};
        for (int id : ovt::shell::kRegistryScriptIds) {
            const char* script = ovt::shell::RegistryScript(id);
            ASSERT_NE(script, nullptr) << id;
            rs::ScriptResult result = registering ? rs::Register(script, replacements, tx)
                                                  : rs::Unregister(script, replacements, tx);
            // A failed assertion returns from RunAll alone, before the commit is reached; the
            // calling test goes on to its own comparison.
            ASSERT_TRUE(result.ok()) << id << ": " << result.message;
        }
        ASSERT_EQ(tx.Commit(), S_OK);
    }

    Lines Current() {
        reg::Snapshot snapshot;
        EXPECT_EQ(reg::Registry::Configured().Read(snapshot), S_OK);
        return Dump(snapshot.Keys());
    }

    // Adds keys that belong to something else.
    void AddForeignKeys() {
        reg::Transaction tx;
        ASSERT_EQ(reg::Registry::Configured().Begin(tx), S_OK);
        ASSERT_EQ(tx.CreateKey(u"CLSID\\{00000000-1111-2222-3333-444444444444}\\InprocServer32"),
                  S_OK);
        ASSERT_EQ(tx.CreateKey(u"Orvanta.Unrelated\\CLSID"), S_OK);
        ASSERT_EQ(
            tx.SetDefault(u"Orvanta.Unrelated\\CLSID", u"{00000000-1111-2222-3333-444444444444}"),
            S_OK);
        ASSERT_EQ(tx.Commit(), S_OK);
    }

    std::string dir_;
    std::optional<std::string> oldRegistry_;
    const std::string module_ = "/opt/it's here/libovtSmtpSrv.so";
};

TEST_F(RegistryScriptsTest, RegistersEveryClassWithItsKeysAndValues) {
    EXPECT_EQ(ovt::shell::RegistryScript(103), nullptr);
    RunAll(true, module_);
    EXPECT_EQ(Current(), ExpectedRegistration(module_));
}

TEST_F(RegistryScriptsTest, RegisteringAgainLeavesNoStaleEntries) {
    // Another module path is registered first, so a value that the second run fails to overwrite
    // shows up as /old/place in the comparison.
    RunAll(true, "/old/place/libovtSmtpSrv.so");
    {
        // What an older registration might have left in the class keys.
        reg::Transaction tx;
        ASSERT_EQ(reg::Registry::Configured().Begin(tx), S_OK);
        std::u16string server = ovt::NarrowToWide("CLSID\\" + Braced(CLSID_ovtSmtpServer));
        std::u16string message = ovt::NarrowToWide("CLSID\\" + Braced(CLSID_SmtpMessage));
        ASSERT_EQ(tx.CreateKey(server + u"\\Stale\\Deeper"), S_OK);
        ASSERT_EQ(tx.CreateKey(server + u"\\Control\\Old"), S_OK);
        ASSERT_EQ(tx.SetValue(server + u"\\MiscStatus", u"Old", u"x"), S_OK);
        ASSERT_EQ(tx.SetValue(message + u"\\InprocServer32", u"Old", u"x"), S_OK);
        ASSERT_EQ(tx.Commit(), S_OK);
    }
    RunAll(true, module_);
    EXPECT_EQ(Current(), ExpectedRegistration(module_));
}

TEST_F(RegistryScriptsTest, UnregisteringRemovesTheComponentAndKeepsClsid) {
    RunAll(true, module_);
    RunAll(false, module_);
    // CLSID stays although the first run created it, as classes of other components would live
    // below it too.
    EXPECT_EQ(Current(), Lines{"CLSID"});

    AddForeignKeys();
    Lines foreign = Current();
    RunAll(true, module_);
    RunAll(false, module_);
    EXPECT_EQ(Current(), foreign);
}

}  // namespace
