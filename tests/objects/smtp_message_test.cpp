// SmtpMessage as a host uses it on its own: the file behind Body, its own
// temporary file, the append base, renaming, and the errors of a Body write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/smtp_test_support.h"

namespace ovt::test {
namespace {

// Expected from put_Body in each failing case of the last test, whether it is the open, the write
// or the making of a temporary file that fails.
constexpr HRESULT kCannotOpenFile = MakeResult(0x800A7532);

// Points TMPDIR somewhere else for the life of the object.
class TmpDirSetting {
  public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer be valid once the variable changes.
    explicit TmpDirSetting(const std::string& dir) {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        setenv("TMPDIR", dir.c_str(), 1);
    }
    // An unset variable and one set to empty text are different states, so old_ is an optional:
    // with no value, the variable is removed again rather than set to "".
    ~TmpDirSetting() {
        if (old_) {
            setenv("TMPDIR", old_->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

  private:
    std::optional<std::string> old_;
};

// EXPECT is used here because gtest's ASSERT macros return without a value and so cannot stand in
// a function that returns one. A failed creation is recorded and the caller still gets the
// pointer.
ComPtr<ISmtpMessage> NewMessage() {
    ComPtr<ISmtpMessage> m;
    EXPECT_EQ(CoCreateInstance(CLSID_SmtpMessage, nullptr, CLSCTX_INPROC_SERVER, IID_ISmtpMessage,
                               m.put_void()),
              S_OK);
    return m;
}

std::string Body(ISmtpMessage* m) {
    Bstr body;
    EXPECT_EQ(m->get_Body(body.put()), S_OK);
    return body.utf8();
}
// Hands back the result instead of checking it, so that the failing writes can use it too. The
// temporary Bstr lives until the call has returned, which keeps the pointer from get() valid
// throughout.
HRESULT PutBody(ISmtpMessage* m, std::string_view text) {
    return m->put_Body(Bstr::FromUtf8(text).get());
}
void PutFilename(ISmtpMessage* m, const std::string& name) {
    EXPECT_EQ(m->put_Filename(Bstr::FromUtf8(name).get()), S_OK);
}
std::string Filename(ISmtpMessage* m) {
    return Text(m, &ISmtpMessage::get_Filename);
}

void WriteFile(const std::string& path, const std::string& bytes) {
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // bytes are in the file before the message next looks at it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
void AppendFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}
// The mask drops the file type bits and keeps the permission bits. A file that cannot be examined
// gives 0, which can never pass for the expected 0600.
unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    return names;
}

TEST(SmtpMessage, MadeByTheHostStartsEmptyAndMakesNoFile) {
    TempDir dir;
    TmpDirSetting tmp(dir.path());
    ComPtr<ISmtpMessage> m = NewMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(Body(m.get()), "");
    EXPECT_EQ(Filename(m.get()), "");
    EXPECT_EQ(Text(m.get(), &ISmtpMessage::get_MailFrom), "");
    EXPECT_EQ(Text(m.get(), &ISmtpMessage::get_MailTo), "");
    // Starts as non-zero so that the check below proves the getter wrote VARIANT_FALSE, which is
    // 0.
    VARIANT_BOOL append = 1;
    EXPECT_EQ(m->get_FileAppend(&append), S_OK);
    EXPECT_EQ(append, VARIANT_FALSE);
    Variant tag;
    EXPECT_EQ(m->get_Tag(&tag), S_OK);
    EXPECT_EQ(tag.vt, VT_EMPTY);
    // Comes after the getters on purpose: reading an empty Body must not create the temporary file
    // either.
    EXPECT_TRUE(FilesIn(dir.path()).empty());

    // Host texts are taken up to their first NUL.
    EXPECT_EQ(m->put_MailFrom(Bstr(std::u16string_view(u"a@b\0rest", 8)).get()), S_OK);
    EXPECT_EQ(Text(m.get(), &ISmtpMessage::get_MailFrom), "a@b");

    ComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(m.As(IID_ISupportErrorInfo, &support), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_ISmtpMessage), S_OK);
    // S_FALSE is a success code too, so the exact value has to be compared; SUCCEEDED would not
    // tell the two interfaces apart.
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_ISmtpUser), S_FALSE);
}

TEST(SmtpMessage, BodyWithoutFilenameMakesATemporaryFileThatGoesWithTheLastReference) {
    TempDir dir;
    TmpDirSetting tmp(dir.path());
    ComPtr<ISmtpMessage> m = NewMessage();
    // The two bytes C3 A9 are one character in UTF-8. They pass through a UTF-16 Bstr and must
    // come back as the same two bytes, with the line end untouched.
    ASSERT_EQ(PutBody(m.get(), "h\xC3\xA9llo\r\nthere"), S_OK);
    const std::string name = Filename(m.get());
    const std::filesystem::path path(name);
    EXPECT_EQ(path.parent_path(), std::filesystem::path(dir.path()));
    const std::string base = path.filename().string();
    EXPECT_EQ(base.substr(0, 3), "SMT") << base;
    // Three characters for the prefix and four for the suffix make 7. It must be an ASSERT,
    // because with a shorter name the subtraction in the next check could wrap around and substr
    // would throw.
    ASSERT_GE(base.size(), 7u);
    EXPECT_EQ(base.substr(base.size() - 4), ".TMP") << base;
    EXPECT_EQ(ModeOf(name), 0600u);
    EXPECT_EQ(ReadFile(name), "h\xC3\xA9llo\r\nthere") << "the text's bytes, nothing added";
    EXPECT_EQ(Body(m.get()), "h\xC3\xA9llo\r\nthere");

    ComPtr<ISmtpMessage> other = NewMessage();
    ASSERT_EQ(PutBody(other.get(), "x"), S_OK);
    EXPECT_NE(Filename(other.get()), name) << "each message gets a file of its own";

    ComPtr<ISmtpMessage> second = m;  // another reference keeps it
    m.Reset();
    EXPECT_TRUE(FileExists(name));
    second.Reset();
    EXPECT_FALSE(FileExists(name));
    other.Reset();
    EXPECT_TRUE(FilesIn(dir.path()).empty());
}

TEST(SmtpMessage, WithFileAppendBodyShowsOnlyWhatWasAddedSinceTheLengthWasTaken) {
    // The base has to be taken whichever property is set last, so both orders must give the same
    // results.
    for (const bool appendFirst : {true, false}) {
        SCOPED_TRACE(appendFirst ? "FileAppend, then Filename" : "Filename, then FileAppend");
        TempDir dir;
        const std::string mailbox = dir.File("mailbox");
        WriteFile(mailbox, std::string(100, 'o'));
        ComPtr<ISmtpMessage> m = NewMessage();
        if (appendFirst) {
            EXPECT_EQ(m->put_FileAppend(VARIANT_TRUE), S_OK);
        }
        PutFilename(m.get(), mailbox);
        if (!appendFirst) {
            EXPECT_EQ(m->put_FileAppend(VARIANT_TRUE), S_OK);
        }
        // The base is now 100, the length of the mailbox, and Body reads from there to the end, so
        // there is nothing to show yet.
        EXPECT_EQ(Body(m.get()), "");

        // Adds 19 bytes behind the message's back, making the file 119 long. Body then shows bytes
        // 100 to 118, and the write of "more" brings the length to 123 with the base still at 100.
        AppendFile(mailbox, "From a@b\r\nnew one\r\n");  // as a data phase appends
        EXPECT_EQ(Body(m.get()), "From a@b\r\nnew one\r\n");
        ASSERT_EQ(PutBody(m.get(), "more"), S_OK);
        EXPECT_EQ(Body(m.get()), "From a@b\r\nnew one\r\nmore") << "a write keeps the base";
        EXPECT_EQ(ReadFile(mailbox), std::string(100, 'o') + "From a@b\r\nnew one\r\nmore");

        // Setting FileAppend again takes the length anew; clearing it shows all.
        EXPECT_EQ(m->put_FileAppend(static_cast<VARIANT_BOOL>(5)), S_OK);
        EXPECT_EQ(Body(m.get()), "");
        EXPECT_EQ(m->put_FileAppend(VARIANT_FALSE), S_OK);
        EXPECT_EQ(Body(m.get()), ReadFile(mailbox));
    }
}

TEST(SmtpMessage, BodyWrittenTwiceReplacesOrAppends) {
    struct Case {
        VARIANT_BOOL append;
        const char* file;
    };
    // Without append each write starts the file over, so "former" and "first" are both lost. With
    // append the old content stays and the two writes follow it with no separator.
    for (const Case& k :
         {Case{VARIANT_FALSE, "second"}, Case{VARIANT_TRUE, "former\nfirstsecond"}}) {
        SCOPED_TRACE(k.append);
        TempDir dir;
        const std::string path = dir.File("named.eml");
        WriteFile(path, "former\n");
        ComPtr<ISmtpMessage> m = NewMessage();
        PutFilename(m.get(), path);
        EXPECT_EQ(m->put_FileAppend(k.append), S_OK);
        ASSERT_EQ(PutBody(m.get(), "first"), S_OK);
        ASSERT_EQ(PutBody(m.get(), "second"), S_OK);
        EXPECT_EQ(ReadFile(path), k.file);
        m.Reset();
        EXPECT_TRUE(FileExists(path)) << "the host's file stays";
    }
}

TEST(SmtpMessage, RenamingDeletesItsOwnTemporaryFileAndNeverTheHosts) {
    TempDir dir;
    TmpDirSetting tmp(dir.path());
    const std::string first = dir.File("first.eml"), second = dir.File("second.eml");
    WriteFile(first, "kept");
    ComPtr<ISmtpMessage> m = NewMessage();
    ASSERT_EQ(PutBody(m.get(), "temporary"), S_OK);
    const std::string temporary = Filename(m.get());

    // If this were handled as a real rename, the message would delete the file it still names.
    PutFilename(m.get(), temporary);  // the same name: nothing happens
    EXPECT_TRUE(FileExists(temporary));
    PutFilename(m.get(), first);
    EXPECT_FALSE(FileExists(temporary)) << "the old name was its own file";
    EXPECT_EQ(Filename(m.get()), first);
    // Naming the same host file twice and then leaving it for another must not make the message
    // treat it as its own.
    PutFilename(m.get(), first);
    PutFilename(m.get(), second);
    EXPECT_EQ(ReadFile(first), "kept");
    EXPECT_FALSE(FileExists(second)) << "naming a file does not make it";
    ASSERT_EQ(PutBody(m.get(), "made"), S_OK);
    EXPECT_EQ(ModeOf(second), 0600u);
    // The message created this file, but under a name the host gave, so neither clearing the name
    // nor the release that follows may delete it.
    PutFilename(m.get(), "");
    m.Reset();
    EXPECT_EQ(ReadFile(first), "kept");
    EXPECT_EQ(ReadFile(second), "made");
}

TEST(SmtpMessage, BodyOfAMissingFileIsEmpty) {
    TempDir dir;
    const std::string missing = dir.File("missing.eml");
    ComPtr<ISmtpMessage> m = NewMessage();
    PutFilename(m.get(), missing);
    EXPECT_EQ(Body(m.get()), "");
    EXPECT_EQ(m->put_FileAppend(VARIANT_TRUE), S_OK);
    EXPECT_EQ(Body(m.get()), "");
    // Neither reading Body nor taking the length for FileAppend may create the file; only a write
    // does.
    EXPECT_FALSE(FileExists(missing));
    ASSERT_EQ(PutBody(m.get(), "now"), S_OK);
    EXPECT_EQ(Body(m.get()), "now") << "the base of a file that was missing is 0";
}

// The thread's error after a failed call: its text and the class it names.
struct ErrorSeen {
    std::string text;
    GUID guid{};
};
// GetErrorInfo also clears the thread's error, so each failure can be taken just once and a second
// call gives nullopt.
std::optional<ErrorSeen> TakeError() {
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.put()) != S_OK || !info) return std::nullopt;
    ErrorSeen seen;
    Bstr text;
    info->GetDescription(text.put());
    seen.text = text.utf8();
    info->GetGUID(&seen.guid);
    return seen;
}

TEST(SmtpMessage, ABodyWriteThatCannotBeStoredFailsWithItsErrorText) {
    TempDir dir;
    const std::string missingDir = dir.File("no/such/dir/m.eml");
    struct Case {
        const char* what;
        std::string filename;  // empty: none, with TMPDIR pointing nowhere
    };
    // The cases fail at different steps. A missing directory or a directory as the name stops the
    // open, while /dev/full opens normally and refuses the bytes, so the result of the write
    // itself has to be checked as well.
    const Case cases[] = {
        {"a directory that does not exist", missingDir},
        {"a name that is a directory", dir.path()},
        {"a device that refuses the write", "/dev/full"},
        {"no temporary file can be made", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TmpDirSetting tmp(dir.File("no-such-tmp"));
        ComPtr<ISmtpMessage> m = NewMessage();
        if (!k.filename.empty()) PutFilename(m.get(), k.filename);
        // Clears an error left from earlier on this thread, so that the one taken below can only
        // come from this write.
        SetErrorInfo(0, nullptr);
        EXPECT_EQ(PutBody(m.get(), "text"), kCannotOpenFile);
        const std::optional<ErrorSeen> error = TakeError();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->text, "Cannot open file specified in Filename property");
        EXPECT_EQ(error->guid, CLSID_ovtSmtpServer) << "the server's class, whoever failed";
        // A failed write leaves the name as it was. In the last case it stays empty, so no name of
        // a temporary file that was never made remains.
        EXPECT_EQ(Filename(m.get()), k.filename);
    }
    EXPECT_FALSE(FileExists(missingDir));
}

}  // namespace
}  // namespace ovt::test
