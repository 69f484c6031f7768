// Streams over memory and files, and storages of named streams.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "ovt/storage.h"
#include "support/smtp_test_support.h"

namespace ovt::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the view's full length, so an embedded zero byte survives only if the caller passes a
// length. A plain literal would stop at its first NUL, which is why the tests wrap such text in a
// std::string with a count.
Bytes B(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// A null position means the caller does not want the new offset; the tests pass one with a move of
// 0 from STREAM_SEEK_CUR to ask where the stream stands.
HRESULT SeekTo(IStream* s, int64_t offset, DWORD origin = STREAM_SEEK_SET,
               ULARGE_INTEGER* position = nullptr) {
    return s->Seek(LARGE_INTEGER{offset}, origin, position);
}

// Turns a short write into E_FAIL, so S_OK means that every byte was taken. A failure of Write
// itself passes through unchanged, and tests rely on that to see STG_E_ACCESSDENIED or
// STG_E_REVERTED.
HRESULT WriteBytes(IStream* s, const Bytes& bytes) {
    ULONG written = 0;
    HRESULT hr = s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
    return SUCCEEDED(hr) && written != bytes.size() ? E_FAIL : hr;
}

// Everything from the start, leaving the position at the end.
Bytes ReadAll(IStream* s) {
    SeekTo(s, 0);
    Bytes all;
    uint8_t chunk[7];  // small, so that reads cross the end part-way
    ULONG got = 0;
    // A read that crosses the end succeeds with fewer bytes, so only a successful read of 0 bytes
    // ends the loop. For 11 bytes the reads give 7, 4 and 0.
    do {
        // A failed read gives an empty result, which looks the same as an empty stream. A test
        // that expects no bytes has to check the size or the result code as well.
        if (FAILED(s->Read(chunk, sizeof chunk, &got))) return {};
        all.insert(all.end(), chunk, chunk + got);
    } while (got > 0);
    return all;
}

// A failed Stat gives the largest 64-bit value, which no expected size here equals.
// STATFLAG_NONAME asks for no name, so there is none to free.
ULONGLONG SizeOf(IStream* s) {
    STATSTG stat{};
    if (FAILED(s->Stat(&stat, STATFLAG_NONAME))) return ~0ull;
    return stat.cbSize.QuadPart;
}

// Keeps the permission bits and drops the file type. A file that cannot be examined gives 0, which
// fails a comparison with 0600.
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

// STGM_CREATE empties a stream that already exists. STGM_SHARE_EXCLUSIVE is part of all three
// modes because a storage refuses to create a stream without it.
constexpr DWORD kCreate = STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE;
constexpr DWORD kOpenRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kOpenWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

TEST(MemoryStream, ReadsWritesSeeksAndResizes) {
    ComPtr<IStream> s;
    ASSERT_EQ(CreateMemoryStream(nullptr, 0, s.put()), S_OK);
    ASSERT_EQ(WriteBytes(s.get(), B("hello world")), S_OK);
    EXPECT_EQ(SizeOf(s.get()), 11u);

    // Overwrite in the middle, then read across the end: fewer bytes, still S_OK.
    ASSERT_EQ(SeekTo(s.get(), 6), S_OK);
    // Replaces bytes 6 to 8, so "hello world" becomes "hello WORld" and the length stays 11.
    ASSERT_EQ(WriteBytes(s.get(), B("WOR")), S_OK);
    ULARGE_INTEGER at{};
    // 4 back from the end of 11 bytes is offset 7, so the 10-byte read below gets only the 4 bytes
    // "ORld".
    ASSERT_EQ(SeekTo(s.get(), -4, STREAM_SEEK_END, &at), S_OK);
    EXPECT_EQ(at.QuadPart, 7u);
    char tail[10] = {};
    ULONG got = 0;
    EXPECT_EQ(s->Read(tail, sizeof tail, &got), S_OK);
    EXPECT_EQ(std::string(tail, got), "ORld");
    EXPECT_EQ(s->Read(tail, sizeof tail, &got), S_OK);
    EXPECT_EQ(got, 0u);

    // Seeking before the start is refused and the position stays.
    EXPECT_EQ(SeekTo(s.get(), -1), STG_E_INVALIDFUNCTION);
    // The reads left the position at 11. Moving by 0 from there reports it without changing it,
    // which shows that the refused seek did nothing.
    ASSERT_EQ(SeekTo(s.get(), 0, STREAM_SEEK_CUR, &at), S_OK);
    EXPECT_EQ(at.QuadPart, 11u);

    // Writing past the end fills the gap with zeros; SetSize cuts and extends.
    ASSERT_EQ(SeekTo(s.get(), 13), S_OK);
    // With 11 bytes present, a write at 13 leaves offsets 11 and 12 to be zeroed and makes the
    // length 14.
    ASSERT_EQ(WriteBytes(s.get(), B("!")), S_OK);
    EXPECT_EQ(ReadAll(s.get()), B(std::string("hello WORld\0\0!", 14)));
    ASSERT_EQ(s->SetSize(ULARGE_INTEGER{5}), S_OK);
    // Growing again after the cut to 5 must give zeros at offsets 5 and 6, not the " W" that stood
    // there before.
    ASSERT_EQ(s->SetSize(ULARGE_INTEGER{7}), S_OK);
    EXPECT_EQ(ReadAll(s.get()), B(std::string("hello\0\0", 7)));
}

TEST(MemoryStream, StartsWithACopyAndClonesShareTheBytes) {
    char initial[] = "abc";
    ComPtr<IStream> s;
    ASSERT_EQ(CreateMemoryStream(initial, 3, s.put()), S_OK);
    initial[0] = 'X';  // the stream holds its own copy
    EXPECT_EQ(ReadAll(s.get()), B("abc"));

    // ReadAll left the position at 3, so it is moved to 1 for the clone to have a start that is
    // neither the beginning nor the end.
    ASSERT_EQ(SeekTo(s.get(), 1), S_OK);
    ComPtr<IStream> clone;
    ASSERT_EQ(s->Clone(clone.put()), S_OK);
    ULARGE_INTEGER at{};
    SeekTo(clone.get(), 0, STREAM_SEEK_CUR, &at);
    EXPECT_EQ(at.QuadPart, 1u);  // the clone starts where the original was
    ASSERT_EQ(WriteBytes(clone.get(), B("ZZ")), S_OK);
    // The write through the clone replaced offsets 1 and 2, and the original sees it: the bytes
    // are shared, while each stream keeps its own position.
    EXPECT_EQ(ReadAll(s.get()), B("aZZ"));

    // CopyTo copies from the position, as many bytes as there are.
    ComPtr<IStream> target;
    ASSERT_EQ(CreateMemoryStream(nullptr, 0, target.put()), S_OK);
    SeekTo(s.get(), 1);
    ULARGE_INTEGER read{}, written{};
    // From offset 1 only 2 of the 3 bytes remain. Asking for 100 is still S_OK, and both counts
    // report 2.
    ASSERT_EQ(s->CopyTo(target.get(), ULARGE_INTEGER{100}, &read, &written), S_OK);
    EXPECT_EQ(read.QuadPart, 2u);
    EXPECT_EQ(written.QuadPart, 2u);
    EXPECT_EQ(ReadAll(target.get()), B("ZZ"));
}

// Both kinds of stream place a seek alike: from the start, the position or
// the end; a target before the start or an unknown origin is refused and the
// position stays where it was.
TEST(Streams, SeekFromEachOriginAndRefuseWhatLandsNowhere) {
    TempDir dir;
    const std::string path = dir.File("seek.bin");
    ComPtr<IStream> memory, file;
    ASSERT_EQ(CreateMemoryStream(nullptr, 0, memory.put()), S_OK);
    ASSERT_EQ(CreateFileStream(path.c_str(), STGM_READWRITE | STGM_CREATE, file.put()), S_OK);
    // One seek and its outcome. For a refused seek the expected position is 4, the place it
    // started from.
    struct Case {
        int64_t move;
        DWORD origin;
        HRESULT result;
        uint64_t position;  // after the seek, from a start at 4 in 10 bytes
    };
    const Case cases[] = {
        {3, STREAM_SEEK_SET, S_OK, 3},
        {0, STREAM_SEEK_SET, S_OK, 0},
        {20, STREAM_SEEK_SET, S_OK, 20},  // past the end is allowed
        {2, STREAM_SEEK_CUR, S_OK, 6},
        {-4, STREAM_SEEK_CUR, S_OK, 0},
        {-5, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION, 4},
        {0, STREAM_SEEK_END, S_OK, 10},
        {-10, STREAM_SEEK_END, S_OK, 0},
        {-11, STREAM_SEEK_END, STG_E_INVALIDFUNCTION, 4},
        {-1, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION, 4},
        {0, 3, STG_E_INVALIDFUNCTION, 4},
    };
    for (IStream* s : {memory.get(), file.get()}) {
        ASSERT_EQ(WriteBytes(s, B("0123456789")), S_OK);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << (s == memory.get() ? "memory" : "file") << " move "
                                            << c.move << " from " << c.origin);
            // Every case starts again from 4, since the write left the position at 10 and each
            // accepted seek moves it.
            ASSERT_EQ(SeekTo(s, 4), S_OK);
            ULARGE_INTEGER at{};
            EXPECT_EQ(SeekTo(s, c.move, c.origin, &at), c.result);
            // The position handed back is compared only when the seek succeeds. The query that
            // follows covers both outcomes by asking the stream itself.
            if (c.result == S_OK) {
                EXPECT_EQ(at.QuadPart, c.position);
            }
            ASSERT_EQ(SeekTo(s, 0, STREAM_SEEK_CUR, &at), S_OK);
            EXPECT_EQ(at.QuadPart, c.position);
        }
    }
}

TEST(MemoryStorage, HoldsNamedStreamsOpenedExclusively) {
    ComPtr<IStorage> storage;
    ASSERT_EQ(CreateMemoryStorage(storage.put()), S_OK);
    ComPtr<IStream> s;

    EXPECT_EQ(storage->CreateStream(u"Contents", STGM_READWRITE | STGM_CREATE, 0, 0, s.put()),
              STG_E_INVALIDFLAG);  // streams of a storage are opened exclusively
    // The stream stays open through s, and the refused open below depends on that; releasing s is
    // what lets the next open succeed.
    ASSERT_EQ(storage->CreateStream(u"Contents", kCreate, 0, 0, s.put()), S_OK);
    ASSERT_EQ(WriteBytes(s.get(), B("record")), S_OK);

    ComPtr<IStream> second;
    EXPECT_EQ(storage->OpenStream(u"Contents", nullptr, kOpenRead, 0, second.put()),
              STG_E_ACCESSDENIED);  // still open
    s.Reset();

    // Names compare without regard to case; a read-only stream refuses writes.
    ASSERT_EQ(storage->OpenStream(u"CONTENTS", nullptr, kOpenRead, 0, second.put()), S_OK);
    EXPECT_EQ(ReadAll(second.get()), B("record"));
    EXPECT_EQ(WriteBytes(second.get(), B("x")), STG_E_ACCESSDENIED);
    STATSTG stat{};
    ASSERT_EQ(second->Stat(&stat, STATFLAG_DEFAULT), S_OK);
    // The name comes back as it was spelled at creation, though the stream was opened as
    // "CONTENTS". STATFLAG_DEFAULT allocates it, and the caller must free it with CoTaskMemFree.
    EXPECT_EQ(std::u16string(stat.pwcsName), u"Contents");
    EXPECT_EQ(stat.type, STGTY_STREAM);
    CoTaskMemFree(stat.pwcsName);
    // Released before the stream is created again, because a stream that is still open cannot be
    // opened a second time.
    second.Reset();

    // Without STGM_CREATE an existing stream stays; with it, it starts empty.
    EXPECT_EQ(storage->CreateStream(u"Contents", kOpenWrite, 0, 0, s.put()),
              STG_E_FILEALREADYEXISTS);
    ASSERT_EQ(storage->CreateStream(u"Contents", kCreate, 0, 0, s.put()), S_OK);
    EXPECT_EQ(SizeOf(s.get()), 0u);
    s.Reset();

    EXPECT_EQ(storage->OpenStream(u"Missing", nullptr, kOpenRead, 0, s.put()), STG_E_FILENOTFOUND);
    EXPECT_EQ(storage->DestroyElement(u"Contents"), S_OK);
    EXPECT_EQ(storage->OpenStream(u"Contents", nullptr, kOpenRead, 0, s.put()), STG_E_FILENOTFOUND);
    // An empty name, both kinds of slash and a name of 34 characters are refused.
    for (const char16_t* bad : {u"", u"a/b", u"a\\b", u"0123456789012345678901234567890123"}) {
        EXPECT_EQ(storage->CreateStream(bad, kCreate, 0, 0, s.put()), STG_E_INVALIDNAME)
            << "name length " << std::u16string(bad).size();
    }
}

TEST(MemoryStorage, StreamsOfAReleasedStorageAreReverted) {
    ComPtr<IStorage> storage;
    ASSERT_EQ(CreateMemoryStorage(storage.put()), S_OK);
    ComPtr<IStream> s;
    ASSERT_EQ(storage->CreateStream(u"Contents", kCreate, 0, 0, s.put()), S_OK);
    // Drops the only reference the test holds on the storage while s is still held. The stream
    // object stays valid to call, but its writes report STG_E_REVERTED.
    storage.Reset();
    EXPECT_EQ(WriteBytes(s.get(), B("late")), STG_E_REVERTED);
}

TEST(FileStream, WritesAFileOfItsOwnThatReadsBack) {
    TempDir dir;
    const std::string path = dir.File("stream.bin");
    ComPtr<IStream> s;
    // Without STGM_CREATE a missing file is an error and is not made.
    EXPECT_EQ(CreateFileStream(path.c_str(), STGM_READ, s.put()), STG_E_FILENOTFOUND);
    ASSERT_EQ(CreateFileStream(path.c_str(), STGM_READWRITE | STGM_CREATE, s.put()), S_OK);
    ASSERT_EQ(WriteBytes(s.get(), B("on disk")), S_OK);
    s.Reset();
    // Only the owner may read and write the file; the same mode is expected of a storage file
    // further down.
    EXPECT_EQ(ModeOf(path), 0600u);

    ASSERT_EQ(CreateFileStream(path.c_str(), STGM_READ, s.put()), S_OK);
    EXPECT_EQ(ReadAll(s.get()), B("on disk"));
    EXPECT_EQ(SizeOf(s.get()), 7u);
    EXPECT_EQ(WriteBytes(s.get(), B("x")), STG_E_ACCESSDENIED);
}

TEST(FileStorage, KeepsItsStreamsInOneFile) {
    TempDir dir;
    const std::string path = dir.File("document.stg");
    ComPtr<IStorage> storage;
    ASSERT_EQ(CreateFileStorage(path.c_str(), STGM_READWRITE | STGM_CREATE, storage.put()), S_OK);
    ComPtr<IStream> s;
    ASSERT_EQ(storage->CreateStream(u"Contents", kCreate, 0, 0, s.put()), S_OK);
    ASSERT_EQ(WriteBytes(s.get(), B("first")), S_OK);
    s.Reset();
    ASSERT_EQ(storage->CreateStream(u"Other", kCreate, 0, 0, s.put()), S_OK);
    ASSERT_EQ(WriteBytes(s.get(), Bytes{0, 1, 2, 0}), S_OK);
    s.Reset();
    // The file's mode is checked while the storage is still open, so it is the commit, not the
    // release, that must have put the file in place.
    ASSERT_EQ(storage->Commit(STGC_DEFAULT), S_OK);
    EXPECT_EQ(ModeOf(path), 0600u);

    // A change after the commit is written by the last release.
    ASSERT_EQ(storage->OpenStream(u"Contents", nullptr, kOpenWrite, 0, s.put()), S_OK);
    // Moves past the 5 bytes of "first" so that "+more" is appended, not written over them.
    SeekTo(s.get(), 0, STREAM_SEEK_END);
    ASSERT_EQ(WriteBytes(s.get(), B("+more")), S_OK);
    s.Reset();
    storage.Reset();

    // Without STGM_CREATE an existing file is refused and left alone; the open that follows still
    // finds both streams.
    EXPECT_EQ(CreateFileStorage(path.c_str(), STGM_READWRITE, storage.put()),
              STG_E_FILEALREADYEXISTS);
    ASSERT_EQ(OpenFileStorage(path.c_str(), STGM_READ, storage.put()), S_OK);
    ASSERT_EQ(storage->OpenStream(u"Contents", nullptr, kOpenRead, 0, s.put()), S_OK);
    EXPECT_EQ(ReadAll(s.get()), B("first+more"));
    s.Reset();
    ASSERT_EQ(storage->OpenStream(u"Other", nullptr, kOpenRead, 0, s.put()), S_OK);
    // Zero bytes at both ends show that the content is kept by length and not cut at a NUL.
    EXPECT_EQ(ReadAll(s.get()), (Bytes{0, 1, 2, 0}));
    s.Reset();
    // The stream mode asks for writing, but the storage was opened with STGM_READ and that
    // decides.
    EXPECT_EQ(storage->CreateStream(u"New", kCreate, 0, 0, s.put()), STG_E_ACCESSDENIED);
}

TEST(FileStorage, AnEmptyStreamReadsBackEmpty) {
    TempDir dir;
    const std::string path = dir.File("empty.stg");
    ComPtr<IStorage> storage;
    ASSERT_EQ(CreateFileStorage(path.c_str(), STGM_READWRITE | STGM_CREATE, storage.put()), S_OK);
    ComPtr<IStream> s;
    ASSERT_EQ(storage->CreateStream(u"Empty", kCreate, 0, 0, s.put()), S_OK);
    s.Reset();
    // A second stream after the empty one shows that a length of 0 does not disturb what follows
    // it in the file.
    ASSERT_EQ(storage->CreateStream(u"After", kCreate, 0, 0, s.put()), S_OK);
    ASSERT_EQ(WriteBytes(s.get(), B("x")), S_OK);
    s.Reset();
    // There is no Commit in this test, so the last release alone has to write the file.
    storage.Reset();

    ASSERT_EQ(OpenFileStorage(path.c_str(), STGM_READ, storage.put()), S_OK);
    ASSERT_EQ(storage->OpenStream(u"Empty", nullptr, kOpenRead, 0, s.put()), S_OK);
    EXPECT_EQ(SizeOf(s.get()), 0u);
    EXPECT_EQ(ReadAll(s.get()), Bytes{});
    s.Reset();
    ASSERT_EQ(storage->OpenStream(u"After", nullptr, kOpenRead, 0, s.put()), S_OK);
    EXPECT_EQ(ReadAll(s.get()), B("x"));
}

TEST(FileStorage, RefusesAMissingOrForeignFile) {
    TempDir dir;
    ComPtr<IStorage> storage;
    EXPECT_EQ(OpenFileStorage(dir.File("none").c_str(), STGM_READ, storage.put()),
              STG_E_FILENOTFOUND);
    const std::string foreign = dir.File("foreign");
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before it is opened below.
    std::ofstream(foreign) << "not a storage";
    EXPECT_EQ(OpenFileStorage(foreign.c_str(), STGM_READ, storage.put()), STG_E_INVALIDHEADER);
    // A refused open leaves the pointer empty.
    EXPECT_FALSE(storage);
    // A directory cannot be read; a file that is not a regular one is read as
    // it is (here: nothing, which is no storage).
    EXPECT_EQ(OpenFileStorage(dir.File("").c_str(), STGM_READ, storage.put()), STG_E_READFAULT);
    EXPECT_EQ(OpenFileStorage("/dev/null", STGM_READ, storage.put()), STG_E_INVALIDHEADER);
    EXPECT_FALSE(storage);
}

}  // namespace
}  // namespace ovt::test
