// The file a message is received into: what it holds after a message,
// whatever was at its name before.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "smtp/message_file.h"
#include "support/smtp_test_support.h"

namespace ovt::test {
namespace {

// Opens a smtp::MessageFile over different things already at its name, writes three bytes, closes
// it and reads the result back. Put lays down the earlier content; its stream is a temporary, so
// the file is closed before Put returns and Open finds all of it. A last test gives Open names it
// must refuse.
void Put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(MessageFile, HoldsTheMessageWhateverWasThereBefore) {
    struct Case {
        const char* what;
        const char* before;  // the old content; null: no file; "->": a link to a missing file
        bool append;
        const char* after;
    };
    const Case cases[] = {
        {"a new name", nullptr, false, "new"},
        {"a longer file is replaced", "old and longer", false, "new"},
        {"an empty file", "", false, "new"},
        {"a link to no file makes its target", "->", false, "new"},
        {"appended to", "old ", true, "old new"},
        {"appended to a new name", nullptr, true, "new"},
    };
    for (const Case& k : cases) {
        TempDir dir;
        const std::string path = dir.File("m.eml");
        const std::string target = dir.File("target.eml");
        if (k.before != nullptr && std::string(k.before) == "->") {
            // The target is not created, so the link dangles and Open has to make the file behind
            // it. ReadFile and stat follow the link and see that file.
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        } else if (k.before != nullptr) {
            Put(path, k.before);
        }
        smtp::MessageFile file;
        ASSERT_TRUE(file.Open(path, k.append)) << k.what;
        file.Write("new");
        EXPECT_TRUE(file.Close()) << k.what;
        EXPECT_EQ(ReadFile(path), k.after) << k.what;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0) << k.what;
        // A file made by Put got its mode from the umask, so 0600 is asked only where Open created
        // the file.
        if (k.before == nullptr || std::string(k.before) == "->") {
            EXPECT_EQ(st.st_mode & 0777, 0600u) << k.what;
        }
    }
}

TEST(MessageFile, ANameThatCannotBeOpenedFails) {
    TempDir dir;
    smtp::MessageFile file;
    EXPECT_FALSE(file.Open(dir.File("no/such/dir/m.eml"), false));
    EXPECT_FALSE(file.Open(dir.path(), false)) << "a directory";
    EXPECT_FALSE(file.is_open());
}

}  // namespace
}  // namespace ovt::test
