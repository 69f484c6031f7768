// Files, temporary files, clocks, host names, IPv4 text and the IPv4 socket
// calls of the platform layer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/sockets/socket_api.h"
#include "platform/system/file_io.h"
#include "platform/system/host_names.h"
#include "platform/system/system_time.h"
#include "support/smtp_test_support.h"
#include "support/socket_pair_helpers.h"

namespace ovt::platform {
namespace {

// The temporary stream closes at the end of the statement, so the text is on disk when the
// function returns. An existing file is replaced, since ofstream truncates by default.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Uses EXPECT because an ASSERT can't be used in a function that returns a value. After a failed
// stat the zeroed structure gives 0, so the caller's comparison fails as well.
mode_t PermissionsOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

struct WriteModeCase {
    const char* name;
    FileWriteMode mode;
    const char* expected;  // after writing "XY" over "abcdef"
};

TEST(Files, WriteModesTreatAnExistingFileEachTheirWay) {
    const WriteModeCase cases[] = {
        {"keep", FileWriteMode::kKeep, "XYcdef"},
        {"append", FileWriteMode::kAppend, "abcdefXY"},
        {"truncate", FileWriteMode::kTruncate, "XY"},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each mode gets a file of its own, named after the case, so no case sees what another one
        // wrote.
        const std::string path = dir.File(c.name);
        WriteText(path, "abcdef");
        const int fd = OpenFileForWriting(path.c_str(), c.mode);
        ASSERT_NE(fd, kNoFile);
        EXPECT_TRUE(WriteAll(fd, "XY", 2));
        EXPECT_TRUE(CloseFile(fd));
        // The file is read after it is closed. With kKeep the two bytes replace "ab" and the rest
        // stays, because writing starts at 0 without cutting the file.
        EXPECT_EQ(test::ReadFile(path), c.expected);
    }
}

TEST(Files, CreatedFilesAreTheOwnersOnly) {
    test::TempDir dir;
    const std::string path = dir.File("new");
    const mode_t old = ::umask(0);  // the mode must not rely on the umask
    const int fd = OpenFileForWriting(path.c_str(), FileWriteMode::kKeep);
    ::umask(old);
    // The umask is put back before this assertion, which leaves the test on failure and would
    // otherwise keep the mask at 0 for later tests.
    ASSERT_NE(fd, kNoFile);
    EXPECT_TRUE(CloseFile(fd));
    EXPECT_EQ(PermissionsOf(path), 0600u);
    // The descriptor does not survive an exec.
    const int again = OpenFileForReading(path.c_str());
    ASSERT_NE(again, kNoFile);
    EXPECT_NE(::fcntl(again, F_GETFD) & FD_CLOEXEC, 0);
    CloseFile(again);
}

TEST(Files, SizeSeekReadAndTruncate) {
    test::TempDir dir;
    const std::string path = dir.File("f");
    WriteText(path, "0123456789");
    int fd = OpenFileForReading(path.c_str());
    ASSERT_NE(fd, kNoFile);
    // Starting from -1 means a call that reports success without storing a size can't pass.
    int64_t size = -1;
    ASSERT_TRUE(GetFileSize(fd, &size));
    EXPECT_EQ(size, 10);
    // Position 6 of 10 leaves four bytes, so the 16-byte request below comes back short with
    // "6789". The next read returns 0, which marks the end and not an error.
    ASSERT_TRUE(SeekFile(fd, 6));
    char block[16] = {};
    EXPECT_EQ(ReadFromFile(fd, block, sizeof block), 4);
    EXPECT_EQ(std::string(block, 4), "6789");
    EXPECT_EQ(ReadFromFile(fd, block, sizeof block), 0);  // end of file
    EXPECT_FALSE(TruncateFile(fd, 0));                    // opened for reading only
    CloseFile(fd);

    // kKeep leaves the ten digits in place, so cutting to 3 gives "012". kTruncate would have
    // emptied the file before TruncateFile was tried.
    fd = OpenFileForWriting(path.c_str(), FileWriteMode::kKeep);
    ASSERT_NE(fd, kNoFile);
    ASSERT_TRUE(TruncateFile(fd, 3));
    ASSERT_TRUE(GetFileSize(fd, &size));
    EXPECT_EQ(size, 3);
    EXPECT_FALSE(SeekFile(fd, -1));
    CloseFile(fd);
    EXPECT_EQ(test::ReadFile(path), "012");
}

TEST(Files, MissingFilesAndRemoval) {
    test::TempDir dir;
    const std::string path = dir.File("gone");
    EXPECT_EQ(OpenFileForReading(path.c_str()), kNoFile);
    // Missing parent directories are not created; the open just fails.
    EXPECT_EQ(OpenFileForWriting(dir.File("no/such/dir").c_str(), FileWriteMode::kKeep), kNoFile);
    WriteText(path, "x");
    EXPECT_TRUE(RemoveFile(path.c_str()));
    EXPECT_FALSE(test::FileExists(path));
    // Removing a file that is already gone counts as a failure.
    EXPECT_FALSE(RemoveFile(path.c_str()));
    EXPECT_FALSE(CloseFile(-1));
}

// Sets TMPDIR for one scope and puts the old value back.
class TmpdirOverride {
  public:
    explicit TmpdirOverride(const char* value) {
        // The old value is copied before the environment is changed, because the pointer from
        // getenv may stop being valid after setenv or unsetenv.
        if (const char* old = std::getenv("TMPDIR")) saved_ = old, hadOld_ = true;
        if (value != nullptr) {
            ::setenv("TMPDIR", value, 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    // hadOld_ keeps a variable that was unset apart from one that was set to an empty text, so
    // each comes back as it was.
    ~TmpdirOverride() {
        if (hadOld_) {
            ::setenv("TMPDIR", saved_.c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

  private:
    std::string saved_;
    bool hadOld_ = false;
};

TEST(TemporaryFiles, LandInTmpdirWithTheirPrefixAndSuffix) {
    test::TempDir dir;
    const std::string slashed = dir.path() + "/";
    // The directory is given once without and once with a trailing slash. Both must lead to the
    // same result with exactly one slash at the end.
    for (const std::string& tmpdir : {dir.path(), slashed}) {
        SCOPED_TRACE(tmpdir);
        // The override lives for one pass of the loop, so TMPDIR is back to its old value before
        // the next pass and after the test.
        TmpdirOverride env(tmpdir.c_str());
        EXPECT_EQ(TemporaryDirectory(), slashed);
        const std::string a = CreateTemporaryFile("SMT", ".TMP");
        const std::string b = CreateTemporaryFile("SMT", ".TMP");
        ASSERT_FALSE(a.empty());
        EXPECT_NE(a, b);
        // Each question mark matches one character, so the name must have exactly six characters
        // between the prefix and the suffix, directly in the chosen directory.
        EXPECT_EQ(fnmatch((slashed + "SMT??????.TMP").c_str(), a.c_str(), 0), 0) << a;
        EXPECT_EQ(test::ReadFile(a), "");
        EXPECT_EQ(PermissionsOf(a), 0600u);
        RemoveFile(a.c_str());
        RemoveFile(b.c_str());
    }
}

TEST(TemporaryFiles, FallBackToTmpAndFailWithoutADirectory) {
    // The cast gives both list elements the type const char*. Without it the loop couldn't deduce
    // one element type from nullptr and a literal.
    for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
        TmpdirOverride env(unset);
        EXPECT_EQ(TemporaryDirectory(), "/tmp/");
    }
    test::TempDir dir;
    TmpdirOverride env(dir.File("missing").c_str());
    // The parent directory exists but "missing" doesn't. The result is an empty name, with no
    // fallback to /tmp once TMPDIR is set.
    EXPECT_EQ(CreateTemporaryFile("SMT", ".TMP"), "");
}

TEST(Clocks, MonotonicClocksAgreeAndNeverStepBack) {
    const int64_t fine = MonotonicNanoseconds();
    const int64_t coarse = CoarseMonotonicNanoseconds();
    const int64_t later = MonotonicNanoseconds();
    EXPECT_LE(fine, later);
    // Both count nanoseconds of the same clock; the coarse one lags by at most
    // a tick.
    EXPECT_LE(coarse, later);
    // The allowance is one second, far more than a tick, so the check catches a different clock or
    // unit without depending on the tick length.
    EXPECT_GT(coarse, fine - 1000000000);
}

struct DottedCase {
    const char* text;
    bool valid;
    uint32_t hostOrder;  // when valid
};

TEST(HostNames, ParsesDottedAddressesAsTheCLibraryDoes) {
    const DottedCase cases[] = {
        {"127.0.0.1", true, 0x7F000001},
        {"0.0.0.0", true, 0},
        {"10.1", true, 0x0A000001},       // the last part fills the remaining bytes
        {"0x7f.1", true, 0x7F000001},     // hex parts
        {"010.0.0.1", true, 0x08000001},  // octal parts
        {"255.255.255.254", true, 0xFFFFFFFE},
        {"255.255.255.255", false, 0},  // indistinguishable from failure
        {"256.1.1.1", false, 0},
        {"1.2.3.4.5", false, 0},
        {"localhost", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t address = 0xDEADBEEF;
        EXPECT_EQ(ParseDottedIPv4(c.text, &address), c.valid);
        if (c.valid) {
            // The parser gives the address in network byte order, as sockaddr_in needs it, while
            // the table is written in host order for reading.
            EXPECT_EQ(address, htonl(c.hostOrder));
        }
    }
}

TEST(HostNames, LocalNameAndResolution) {
    std::string name;
    ASSERT_TRUE(GetLocalHostName(&name));
    char expected[1024] = {};
    // One byte is held back so that the zeroed buffer still ends in a NUL if the name is cut off.
    ASSERT_EQ(::gethostname(expected, sizeof expected - 1), 0);
    EXPECT_EQ(name, expected);
    std::string dotted;
    ASSERT_TRUE(ResolveFirstIPv4Address("127.0.0.1", &dotted));
    EXPECT_EQ(dotted, "127.0.0.1");
}

TEST(Ipv4Sockets, BindAcceptAndGatheredSend) {
    const SOCKET listener = SocketCreate(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(listener, INVALID_SOCKET);
    uint32_t loopback = 0;
    ASSERT_TRUE(ParseDottedIPv4("127.0.0.1", &loopback));
    // Port 0 lets the system pick a free port, so parallel runs don't collide. getsockname below
    // finds out which one it was.
    ASSERT_EQ(SocketBindIPv4(listener, loopback, 0), 0);
    ASSERT_EQ(SocketListen(listener, 4), 0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    EXPECT_EQ(bound.sin_addr.s_addr, loopback);

    // A second bind to the same address and port is refused with its error.
    const SOCKET other = SocketCreate(AF_INET, SOCK_STREAM, 0);
    // SocketBindIPv4 takes the port in host order, so the one from getsockname is converted first.
    EXPECT_EQ(SocketBindIPv4(other, loopback, ntohs(bound.sin_port)), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
    SocketClose(other);

    std::string peer = "stale";
    // With no connection pending the call returns at once instead of blocking, and it clears the
    // peer text even though it fails.
    EXPECT_EQ(SocketAcceptIPv4(listener, &peer), INVALID_SOCKET);  // nobody waiting
    EXPECT_EQ(peer, "");
    socktest::Fd client = socktest::ConnectLoopback(ntohs(bound.sin_port));
    SOCKET accepted = INVALID_SOCKET;
    // The connection may not be ready to accept right after the connect, so the accept is retried
    // until it gives a socket.
    ASSERT_TRUE(socktest::PumpUntil([&] {
        accepted = SocketAcceptIPv4(listener, &peer);
        return accepted != INVALID_SOCKET;
    }));
    EXPECT_EQ(peer, "127.0.0.1");

    std::string a = "first ", c = "third";
    const SendRange ranges[] = {{a.data(), a.size()}, {"", 0}, {c.data(), c.size()}};
    // The empty range in the middle must not end the send early: 6 + 0 + 5 bytes make 11.
    EXPECT_EQ(SocketSendv(accepted, ranges, 3), 11);
    EXPECT_EQ(socktest::ReadCount(client.get(), 11), "first third");
    EXPECT_EQ(SocketSendv(accepted, ranges, -1), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    SocketClose(accepted);
    SocketClose(listener);
}

}  // namespace
}  // namespace ovt::platform
