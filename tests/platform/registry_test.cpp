/*
 * Exercises a registry of nested keys, named values and default values that is kept in one text
 * file. The fixture gives each test a fresh temporary directory and points OVT_REGISTRY into it,
 * so a real registry is not touched. Most tests change the tree through a Transaction (Begin,
 * edits, Commit) and then load the file into a Snapshot, so what they check has been through the
 * disk. Two of them also work on a KeyTree in memory, for path rules and for the line number of a
 * parse error. The last one forks two writers that compete for the same file.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ovt/text.h"
#include "platform/registry/registry_format.h"

namespace reg = ovt::platform::registry;

namespace {

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before setenv runs, because the pointer from getenv may stop
        // being valid once the variable changes.
        if (const char* old = std::getenv(name)) old_ = old;
        // A null value unsets the variable, while an empty string sets it to empty; the location
        // test relies on the difference.
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

  private:
    std::string name_;
    // Empty optional means the variable did not exist, so the destructor unsets it instead of
    // leaving it set to an empty string.
    std::optional<std::string> old_;
};

// Returns an empty string when the file cannot be opened, the same as for an empty file. Binary
// mode keeps the bytes exact for comparisons.
std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteWholeFile(const std::string& path, const std::string& text) {
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // the file closed before the caller goes on to read it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Gives only the permission bits. A failed stat gives 0, which cannot match the 0600 the tests
// expect, so a missing file fails the check too.
unsigned ModeOf(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 0777;
}

class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "ovtreg.XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the writable buffer, and the
        // pattern holds the real directory name only after the call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // Only the path is set here; the file does not exist until a test writes or commits it.
        path_ = dir_ + "/registry";
        env_.emplace("OVT_REGISTRY", path_.c_str());
    }
    void TearDown() override {
        env_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Each call builds a new Registry, so tests that call it repeatedly pass data from one step to
    // the next through the file and not through a shared object.
    reg::Registry Open() const { return reg::Registry(path_); }

    std::string dir_;
    std::string path_;
    std::optional<ScopedEnv> env_;
};

TEST_F(RegistryTest, RoundTripsOddNamesAndValues) {
    // Names that strain quoting and encoding: quotes, control characters, surrogates with no valid
    // partner, a trailing space. The one with an embedded NUL passes its length, 10, because
    // construction from a plain pointer would stop after "nul". None contains a backslash, since
    // that separates the parts of a key path.
    const std::vector<std::u16string> odd = {
        u"plain",
        u"space, \"double\" and 'single' quotes",
        u"new\nline\r\ttab",
        std::u16string(u"nul\0inside", 10),
        u"caf\u00e9 \u65e5\u672c",
        u"\U0001F600 astral",
        std::u16string(1, char16_t(0xD800)),
        std::u16string{char16_t(0xDC00), u'x'},
        std::u16string{char16_t(0xDC00), char16_t(0xD800)},
        u"key \"a\" \"b\"",
        u"\x7f\x01\x1f",
        u"trailing space ",
    };
    const std::u16string kBackslashes = u"back\\slash \\u0041 \\\" \\";
    const std::u16string kLong(100000, u'w');
    {
        reg::Transaction tx;
        ASSERT_EQ(Open().Begin(tx), S_OK);
        for (const auto& name : odd) {
            // Creating the child also creates "Odd", which is never created by itself.
            std::u16string key = u"Odd\\" + name;
            ASSERT_EQ(tx.CreateKey(key), S_OK);
            ASSERT_EQ(tx.SetDefault(key, name), S_OK);
            ASSERT_EQ(tx.SetValue(key, name, name + name), S_OK);
            ASSERT_EQ(tx.SetValue(key, kBackslashes, kBackslashes), S_OK);
        }
        // The empty path is the root, which takes a default value without any CreateKey.
        ASSERT_EQ(tx.SetDefault(u"", kLong), S_OK);
        ASSERT_EQ(tx.SetValue(u"Odd", u"empty", u""), S_OK);
        ASSERT_EQ(tx.Commit(), S_OK);
    }

    reg::Snapshot snapshot;
    ASSERT_EQ(Open().Read(snapshot), S_OK);
    std::vector<std::u16string> names;
    ASSERT_EQ(snapshot.SubKeys(u"Odd", &names), S_OK);
    EXPECT_EQ(names.size(), odd.size());
    for (const auto& name : odd) {
        std::u16string key = u"Odd\\" + name;
        ASSERT_TRUE(snapshot.HasKey(key)) << ovt::WideToNarrow(name);
        EXPECT_EQ(snapshot.GetDefault(key), name);
        EXPECT_EQ(snapshot.GetValue(key, name), name + name);
        EXPECT_EQ(snapshot.GetValue(key, kBackslashes), kBackslashes);
    }
    EXPECT_EQ(snapshot.GetDefault(u""), kLong);
    // An empty value is distinct from an absent one: "empty" reads back as an empty string, while
    // the default of "Odd", never set, reads as nullopt.
    EXPECT_EQ(snapshot.GetValue(u"Odd", u"empty"), u"");
    EXPECT_EQ(snapshot.GetDefault(u"Odd"), std::nullopt);

    // The file is UTF-8 text and private to its owner; an unchanged tree is
    // written back byte for byte.
    std::string file = ReadWholeFile(path_);
    // Non-ASCII text is stored as raw UTF-8 and not as escapes: C3 A9 is U+00E9, and the two
    // three-byte groups are U+65E5 and U+672C.
    EXPECT_NE(file.find("caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"), std::string::npos);
    EXPECT_EQ(ModeOf(path_), 0600u);
    EXPECT_EQ(ModeOf(path_ + ".lock"), 0600u);
    reg::Transaction again;
    ASSERT_EQ(Open().Begin(again), S_OK);
    ASSERT_EQ(again.Commit(), S_OK);
    EXPECT_EQ(ReadWholeFile(path_), file);
}

TEST_F(RegistryTest, NamesCompareWithoutAsciiCaseAndKeepTheFirstCase) {
    {
        reg::Transaction tx;
        ASSERT_EQ(Open().Begin(tx), S_OK);
        ASSERT_EQ(tx.CreateKey(u"CLSID\\Foo"), S_OK);
        // The path resolves to the existing CLSID\Foo and adds Bar below it; the later spelling
        // neither makes a second key nor renames the first.
        ASSERT_EQ(tx.CreateKey(u"clsid\\FOO\\Bar"), S_OK);
        ASSERT_EQ(tx.SetValue(u"CLSID", u"ThreadingModel", u"first"), S_OK);
        ASSERT_EQ(tx.SetValue(u"Clsid", u"THREADINGMODEL", u"second"), S_OK);
        ASSERT_EQ(tx.CreateKey(u"\u00C9"), S_OK);  // only ASCII letters fold
        ASSERT_EQ(tx.CreateKey(u"\u00E9"), S_OK);
        ASSERT_EQ(tx.Commit(), S_OK);
    }
    reg::Snapshot snapshot;
    ASSERT_EQ(Open().Read(snapshot), S_OK);
    std::vector<std::u16string> names;
    ASSERT_EQ(snapshot.SubKeys(u"", &names), S_OK);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"CLSID", u"\u00C9", u"\u00E9"}));
    // The vector still holds three names from the call before, so this also checks that SubKeys
    // replaces its contents instead of appending.
    ASSERT_EQ(snapshot.SubKeys(u"cLsId", &names), S_OK);
    EXPECT_EQ(names, std::vector<std::u16string>{u"Foo"});
    EXPECT_TRUE(snapshot.HasKey(u"CLSID\\foo\\BAR"));
    ASSERT_EQ(snapshot.ValueNames(u"CLSID", &names), S_OK);
    EXPECT_EQ(names, std::vector<std::u16string>{u"ThreadingModel"});
    // The second write replaced the data, although the value kept its first spelling.
    EXPECT_EQ(snapshot.GetValue(u"clsid", u"threadingmodel"), u"second");
}

TEST_F(RegistryTest, DeleteKeyTakesItsSubkeysAndNothingElse) {
    reg::KeyTree tree;
    // "AB" shares a text prefix with "A", and "X\A" has a part of the same name elsewhere. Both
    // must survive, so deletion has to follow the tree and not match on strings.
    for (auto path : {u"A\\B\\C", u"A\\D", u"AB", u"X\\A"}) ASSERT_EQ(tree.CreateKey(path), S_OK);
    ASSERT_EQ(tree.SetDefault(u"A\\B\\C", u"deep"), S_OK);

    EXPECT_EQ(tree.DeleteKey(u"a"), S_OK);
    EXPECT_FALSE(tree.HasKey(u"A"));
    EXPECT_FALSE(tree.HasKey(u"A\\B\\C"));
    EXPECT_TRUE(tree.HasKey(u"AB"));
    EXPECT_TRUE(tree.HasKey(u"X\\A"));
    EXPECT_EQ(tree.CreateKey(u"A\\B"), S_OK);  // a recreated key starts empty
    std::vector<std::u16string> names;
    ASSERT_EQ(tree.SubKeys(u"A\\B", &names), S_OK);
    EXPECT_TRUE(names.empty());

    EXPECT_EQ(tree.DeleteKey(u"Missing"), REGDB_E_KEYMISSING);
    EXPECT_EQ(tree.DeleteKey(u"Missing\\Below"), REGDB_E_KEYMISSING);
    EXPECT_EQ(tree.DeleteKey(u""), E_INVALIDARG);
    // Unlike CreateKey, setting a value does not create the key it is aimed at.
    EXPECT_EQ(tree.SetDefault(u"Missing", u"x"), REGDB_E_KEYMISSING);
    EXPECT_EQ(tree.SubKeys(u"Missing", &names), REGDB_E_KEYMISSING);
    // S_FALSE is a success code, so FAILED() does not catch a missing value; a missing key is a
    // real error.
    EXPECT_EQ(tree.DeleteValue(u"AB", u"none"), S_FALSE);
    // Empty parts are rejected in the middle, at the start and at the end of a path, and so is a
    // part of 256 characters. The check after the loop fixes the limit at 255.
    for (const std::u16string& bad : {std::u16string(u"A\\\\B"), std::u16string(u"\\A"),
                                      std::u16string(u"A\\"), std::u16string(256, u'n')})
        EXPECT_EQ(tree.CreateKey(bad), E_INVALIDARG) << ovt::WideToNarrow(bad);
    EXPECT_EQ(tree.CreateKey(std::u16string(255, u'n')), S_OK);
}

TEST_F(RegistryTest, MalformedFileIsAnErrorAndStaysUntouched) {
    std::string deep = "ovt-registry 1\nkey";
    // The <= makes kMaxKeyDepth + 1 parts, one more than the limit.
    for (size_t i = 0; i <= reg::kMaxKeyDepth; ++i) deep += " \"k\"";
    // The entry "back\\\\slash" reaches the file with two backslashes, an escape for one, which a
    // single key name may not hold. The binary entry gives its length, 15 header bytes plus 3, so
    // the bytes from the NUL on are kept.
    const std::vector<std::string> corrupt = {
        "not a registry\n",
        "ovt-registry 2\n",
        "ovt-registry 1\nkey \"A\"\nbogus \"x\"\n",
        "ovt-registry 1\nkey \"unterminated\n",
        "ovt-registry 1\nkey \"bad \\q escape\"\n",
        "ovt-registry 1\nkey \"short \\u12\"\n",
        "ovt-registry 1\nkey \"raw\ttab\"\n",
        "ovt-registry 1\nkey \"\"\n",
        "ovt-registry 1\nkey \"back\\\\slash\"\n",
        "ovt-registry 1\nkey \"A\"\n  value \"only a name\"\n",
        "ovt-registry 1\nkey \"A\"\n  default \"x\" trailing\n",
        "ovt-registry 1\nkey  \"two spaces\"\n",
        "ovt-registry 1\nkey\n",
        std::string("ovt-registry 1\n\x00\xff\xfe", 18),
        deep + "\n",
    };
    for (const std::string& text : corrupt) {
        SCOPED_TRACE(text.substr(0, 60));
        WriteWholeFile(path_, text);
        reg::Snapshot snapshot;
        EXPECT_EQ(Open().Read(snapshot), REGDB_E_INVALIDVALUE);
        EXPECT_TRUE(snapshot.Empty());
        reg::Transaction tx;
        EXPECT_EQ(Open().Begin(tx), REGDB_E_INVALIDVALUE);
        EXPECT_FALSE(tx.Active());
        // A failed Begin must leave the bytes alone; otherwise a damaged file would be replaced
        // and its contents lost.
        EXPECT_EQ(ReadWholeFile(path_), text);
    }

    reg::KeyTree tree;
    int line = 0;
    EXPECT_EQ(reg::ParseKeyTree("ovt-registry 1\nkey \"A\"\n\n  value \"x\"\n", tree, &line),
              REGDB_E_INVALIDVALUE);
    // Lines count from 1 and blank ones are included: header 1, key 2, blank 3, and the value
    // without data on 4.
    EXPECT_EQ(line, 4);
}

TEST_F(RegistryTest, LocationComesFromTheEnvironment) {
    struct Case {
        const char* registry;
        const char* xdg;
        const char* home;
        std::string expected;
    };
    // An empty OVT_REGISTRY counts as unset, and a relative XDG_CONFIG_HOME is ignored in favour
    // of .config under HOME.
    const Case cases[] = {
        {"/tmp/explicit/reg", "/xdg", "/home/u", "/tmp/explicit/reg"},
        {"", "/xdg", "/home/u", "/xdg/ovtSmtpSrv/registry"},
        {nullptr, "/xdg", "/home/u", "/xdg/ovtSmtpSrv/registry"},
        {nullptr, "relative/xdg", "/home/u", "/home/u/.config/ovtSmtpSrv/registry"},
        {nullptr, nullptr, "/home/u", "/home/u/.config/ovtSmtpSrv/registry"},
    };
    for (const Case& c : cases) {
        ScopedEnv registry("OVT_REGISTRY", c.registry);
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(reg::RegistryPath(), c.expected);
    }

    // The configured registry is the file the variable names; missing
    // directories on the way are made.
    std::string nested = dir_ + "/a/b/registry";
    // Overrides the fixture's setting until the test body ends, then puts it back before TearDown
    // restores the outer value.
    ScopedEnv registry("OVT_REGISTRY", nested.c_str());
    EXPECT_EQ(reg::Registry::Configured().Path(), nested);
    reg::Transaction tx;
    ASSERT_EQ(reg::Registry::Configured().Begin(tx), S_OK);
    ASSERT_EQ(tx.CreateKey(u"Here"), S_OK);
    ASSERT_EQ(tx.Commit(), S_OK);
    reg::Snapshot snapshot;
    ASSERT_EQ(reg::Registry(nested).Read(snapshot), S_OK);
    EXPECT_TRUE(snapshot.HasKey(u"Here"));
    EXPECT_EQ(ModeOf(nested), 0600u);
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(RegistryTest, OnlyCommittedChangesReachTheFile) {
    reg::Snapshot snapshot;
    EXPECT_EQ(Open().Read(snapshot), S_OK);  // no file yet: an empty registry
    EXPECT_TRUE(snapshot.Empty());
    {
        reg::Transaction tx;
        ASSERT_EQ(Open().Begin(tx), S_OK);
        ASSERT_EQ(tx.CreateKey(u"Kept"), S_OK);
        ASSERT_EQ(tx.Commit(), S_OK);
        EXPECT_FALSE(tx.Active());
        // A transaction commits once; afterwards it is inactive and a further Commit is refused,
        // as it is after Discard.
        EXPECT_EQ(tx.Commit(), E_UNEXPECTED);
    }
    {
        reg::Transaction tx;
        ASSERT_EQ(Open().Begin(tx), S_OK);
        ASSERT_EQ(tx.CreateKey(u"Dropped"), S_OK);
        // The abandoned transaction holds both an addition and a deletion, so the checks below
        // show that neither kind of edit leaks out.
        ASSERT_EQ(tx.DeleteKey(u"Kept"), S_OK);
    }  // destroyed without a commit
    {
        reg::Transaction tx;
        ASSERT_EQ(Open().Begin(tx), S_OK);
        ASSERT_EQ(tx.CreateKey(u"Discarded"), S_OK);
        tx.Discard();
        EXPECT_EQ(tx.Commit(), E_UNEXPECTED);
    }
    ASSERT_EQ(Open().Read(snapshot), S_OK);
    EXPECT_TRUE(snapshot.HasKey(u"Kept"));
    EXPECT_FALSE(snapshot.HasKey(u"Dropped"));
    EXPECT_FALSE(snapshot.HasKey(u"Discarded"));
}

TEST_F(RegistryTest, AnInterruptedCommitLeavesOneTemporaryFileThatTheNextReplaces) {
    // What a commit cut short between writing and renaming leaves behind.
    std::ofstream(path_ + ".tmp") << "half a tree";
    reg::Transaction tx;
    ASSERT_EQ(Open().Begin(tx), S_OK);
    ASSERT_EQ(tx.CreateKey(u"Written"), S_OK);
    ASSERT_EQ(tx.Commit(), S_OK);

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order. The stale .tmp must be gone, while the lock file
    // stays after the commit.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"registry", "registry.lock"}));
    reg::Snapshot snapshot;
    ASSERT_EQ(Open().Read(snapshot), S_OK);
    EXPECT_TRUE(snapshot.HasKey(u"Written"));
    EXPECT_EQ(ModeOf(path_), 0600u);
}

// Each writer reads a counter, increments it and adds a key of its own, many
// times over; an update lost to a race shows in the final count.
TEST_F(RegistryTest, ConcurrentWritersInTwoProcessesLoseNoUpdates) {
    constexpr int kRounds = 150;
    // Runs in the child and reports through its exit code, because a gtest failure recorded there
    // would not reach the parent.
    auto writer = [&](int id) {
        reg::Registry registry(path_);
        for (int round = 0; round < kRounds; ++round) {
            reg::Transaction tx;
            if (FAILED(registry.Begin(tx))) return 1;
            // The count is read through the open transaction, not an earlier snapshot. If both
            // writers could read 7 before either committed, both would store 8 and one update
            // would vanish.
            std::u16string text = tx.GetValue(u"Counter", u"Count").value_or(u"0");
            int count = std::stoi(ovt::WideToNarrow(text));
            std::u16string mine =
                ovt::NarrowToWide("Writer" + std::to_string(id) + "\\" + std::to_string(round));
            if (FAILED(tx.CreateKey(u"Counter")) || FAILED(tx.CreateKey(mine)) ||
                FAILED(tx.SetValue(u"Counter", u"Count",
                                   ovt::NarrowToWide(std::to_string(count + 1)))) ||
                FAILED(tx.Commit()))
                return 1;
        }
        return 0;
    };
    std::vector<pid_t> children;
    for (int id = 0; id < 2; ++id) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // _exit stops the child here. Returning normally would let it fork again, run the rest of
        // the test and delete the shared directory in TearDown.
        if (pid == 0) _exit(writer(id));
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child killed by a signal fails WIFEXITED, so a crash is caught as well as a nonzero
        // return.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    reg::Snapshot snapshot;
    ASSERT_EQ(Open().Read(snapshot), S_OK);
    // Two writers of 150 rounds must give exactly 300.
    EXPECT_EQ(snapshot.GetValue(u"Counter", u"Count"),
              ovt::NarrowToWide(std::to_string(2 * kRounds)));
    // Every round also added its own key, so 150 names per writer shows that no commit overwrote
    // the other's additions to the tree.
    for (int id = 0; id < 2; ++id) {
        std::vector<std::u16string> names;
        ASSERT_EQ(snapshot.SubKeys(ovt::NarrowToWide("Writer" + std::to_string(id)), &names), S_OK);
        EXPECT_EQ(names.size(), size_t(kRounds));
    }
}

}  // namespace
