// Running ovt-smtpd and real mail clients against it on loopback: temporary
// directories, free ports, child processes with captured output, a raw
// client socket, and readers for the stored files.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace ovt::host::test {

using Clock = std::chrono::steady_clock;

inline std::string ProgramPath() {
    const char* build = std::getenv("OVT_BUILD_DIR");
    return std::string(build != nullptr ? build : ".") + "/tools/host/ovt-smtpd";
}

// The smtplib driver next to this file.
inline std::string SmtpClientScript() {
    return (std::filesystem::path(__FILE__).parent_path() / "smtp_client.py").string();
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0600) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    chmod(path.c_str(), mode);
}

// The names in a directory, sorted; empty when it does not exist.
inline std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A fresh directory, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ovt-host-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  private:
    std::string path_;
};

// A port on 127.0.0.1 that was free a moment ago.
inline int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

inline bool HaveTool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        const size_t colon = dirs.find(':');
        const std::string dir(dirs.substr(0, colon));
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return false;
}

// Fails the test (never skips it) when a client program is missing.
#define OVT_REQUIRE_TOOL(tool, package)                                            \
    ASSERT_TRUE(::ovt::host::test::HaveTool(tool))                                 \
        << (tool) << " is not installed: install the Debian package " << (package) \
        << " (scripts/test.sh installs the test packages)"

// Starts `argv` with stdin from `input` (or /dev/null) and stdout and
// stderr written to the given files (the same file for both is allowed).
inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& input,
                   const std::string& out, const std::string& err) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(),
                                     O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err == out) {
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for a child; kills it when `timeoutMs` passes. The exit status, the
// number of a killing signal plus 128, or -1 when it had to be killed.
inline int WaitChild(pid_t pid, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
        }
        if (done < 0) return -1;
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

struct RunResult {
    int exitCode = -1;
    std::string output;  // stdout and stderr together
};

// Runs a program to its end (at most `timeoutMs`), in `dir` for its files.
inline RunResult RunToEnd(const TempDir& dir, const std::vector<std::string>& argv,
                          std::string_view input = {}, int timeoutMs = 30000) {
    static int serial = 0;
    const std::string tag = std::to_string(++serial);
    std::string inputPath;
    if (!input.empty()) {
        inputPath = dir / ("stdin-" + tag);
        WriteFile(inputPath, input);
    }
    const std::string outPath = dir / ("output-" + tag);
    RunResult result;
    const pid_t pid = Spawn(argv, inputPath, outPath, outPath);
    if (pid < 0) {
        result.output = "cannot start " + argv[0];
        return result;
    }
    result.exitCode = WaitChild(pid, timeoutMs);
    result.output = ReadFile(outPath);
    return result;
}

// ovt-smtpd running on a free loopback port; killed when the object goes.
class HostProcess {
  public:
    // `launcher`: what runs the program, before its path (a shell that
    // sets a limit first, for example); empty: the program itself.
    explicit HostProcess(const TempDir& dir, std::vector<std::string> launcher = {})
        : dir_(dir), launcher_(std::move(launcher)) {}
    // Every scenario ends with a clean stop: exit status 0 (a sanitizer
    // report would change it), or a kill when it does not stop in time.
    ~HostProcess() {
        if (pid_ > 0) {
            const int status = Stop(SIGTERM);
            EXPECT_EQ(status, 0) << "ovt-smtpd did not stop cleanly: " << Stderr();
        }
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // Starts with `args` and --listen on a free port, and waits for its
    // "listening" line. Another port is tried when the chosen one was taken.
    ::testing::AssertionResult Start(const std::vector<std::string>& args) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = FreePort();
            std::vector<std::string> argv = launcher_;
            argv.insert(argv.end(),
                        {ProgramPath(), "--listen", "127.0.0.1:" + std::to_string(port_)});
            argv.insert(argv.end(), args.begin(), args.end());
            pid_ = Spawn(argv, "", dir_ / "host.out", dir_ / "host.err");
            if (pid_ < 0) return ::testing::AssertionFailure() << "cannot run " << argv[0];
            if (WaitForStdout("listening on ")) return ::testing::AssertionSuccess();
            const int status = Stop(SIGKILL);
            if (Stderr().find("Address already in use") == std::string::npos) {
                return ::testing::AssertionFailure()
                       << "ovt-smtpd did not start (status " << status << "): " << Stderr();
            }
        }
        return ::testing::AssertionFailure() << "no free port after 5 attempts";
    }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string Stdout() const { return ReadFile(dir_ / "host.out"); }
    std::string Stderr() const { return ReadFile(dir_ / "host.err"); }

    // Waits until standard output holds `text`; false when the time runs out
    // or the program ends first.
    bool WaitForStdout(std::string_view text, int timeoutMs = 10000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            if (Stdout().find(text) != std::string::npos) return true;
            int status = 0;
            if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return Stdout().find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Sends `signal` and waits for the exit status (-1 if it had to be
    // killed); the status it already ended with when it is gone.
    int Stop(int signal, int timeoutMs = 10000) {
        if (pid_ <= 0) return exitStatus_;
        kill(pid_, signal);
        const int status = WaitChild(pid_, timeoutMs);
        pid_ = -1;
        return status;
    }

  private:
    const TempDir& dir_;
    std::vector<std::string> launcher_;
    pid_t pid_ = -1;
    int port_ = 0;
    int exitStatus_ = -1;
};

// A bare TCP connection for sessions no ready-made client can leave halfway.
class RawClient {
  public:
    // The client's own port, as the server sees it (-1 when not connected).
    int local_port() const {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            return -1;
        }
        return ntohs(address.sin_port);
    }

    // From `source` (another loopback address, "127.0.0.2") when given.
    explicit RawClient(int port, const char* source = nullptr) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (source != nullptr) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            inet_pton(AF_INET, source, &from.sin_addr);
            if (bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) Close();
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Close();
    }
    ~RawClient() { Close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void Send(std::string_view bytes) {
        if (fd_ >= 0) (void)!send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Reads until what came holds `text`; returns all that came.
    std::string ReadUntil(std::string_view text, int timeoutMs = 10000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (fd_ >= 0 && received_.find(text) == std::string::npos && Clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char buffer[4096];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received_.append(buffer, static_cast<size_t>(n));
        }
        return received_;
    }
    // Waits at most `timeoutMs` for more to come; returns all that came.
    std::string ReadMore(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (fd_ >= 0 && poll(&p, 1, timeoutMs) > 0) {
            char buffer[4096];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) received_.append(buffer, static_cast<size_t>(n));
        }
        return received_;
    }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    std::string received_;
};

// The lines of `text` that contain `part`.
inline std::vector<std::string> LinesWith(const std::string& text, std::string_view part) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(part) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// Checks the program's output for a password and for AUTH command lines
// that show more than the mechanism.
inline void ExpectNoSecrets(const std::string& out, const std::string& password) {
    EXPECT_EQ(out.find(password), std::string::npos) << "password in the output:\n" << out;
    for (const std::string& line : LinesWith(out, " Command ")) {
        const std::string command = line.substr(line.find(" Command ") + 9);
        if (command.size() < 5 ||
            (command.substr(0, 5) != "AUTH " && command.substr(0, 5) != "auth ")) {
            continue;
        }
        const size_t words = static_cast<size_t>(std::count(command.begin(), command.end(), ' '));
        const bool masked = command.size() > 4 && command.substr(command.size() - 4) == " ***";
        EXPECT_TRUE(words == 1 || (words == 2 && masked)) << "AUTH logged as: " << command;
    }
}

// A number of one to four digits within [low, high], of exactly `width`
// digits when `width` is not 0.
inline bool ClockNumber(std::string_view text, int low, int high, size_t width, int* out) {
    if (text.empty() || text.size() > 4 || (width != 0 && text.size() != width)) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    *out = value;
    return value >= low && value <= high;
}

// Reads a mailbox From line, "From sender Www Mmm dd hh:mm:ss yyyy" (the
// asctime form: the day padded with a space, the clock with zeros) and LF,
// at the start of `text`. Gives the sender, the time it names (UTC) and the
// line's length; false when the line has another shape.
inline bool ParseFromLine(std::string_view text, std::string* sender, std::time_t* when,
                          size_t* length) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const size_t end = text.find('\n');
    if (text.substr(0, 5) != "From " || end == std::string_view::npos) return false;
    const std::string_view line = text.substr(0, end);
    const size_t gap = line.find(' ', 5);
    if (gap == std::string_view::npos || gap == 5) return false;
    *sender = std::string(line.substr(5, gap - 5));
    // "Www Mmm dd hh:mm:ss yyyy" exactly: 24 characters.
    const std::string_view date = line.substr(gap + 1);
    if (date.size() != 24 || date[3] != ' ' || date[7] != ' ' || date[10] != ' ' ||
        date[13] != ':' || date[16] != ':' || date[19] != ' ') {
        return false;
    }
    const auto day = std::find(std::begin(kDays), std::end(kDays), date.substr(0, 3));
    const auto month = std::find(std::begin(kMonths), std::end(kMonths), date.substr(4, 3));
    if (day == std::end(kDays) || month == std::end(kMonths)) return false;

    std::tm t{};
    std::string_view mday = date.substr(8, 2);
    if (mday[0] == ' ') mday.remove_prefix(1);
    if (!ClockNumber(mday, 1, 31, 0, &t.tm_mday) || (mday.size() == 2 && mday[0] == '0') ||
        !ClockNumber(date.substr(11, 2), 0, 23, 2, &t.tm_hour) ||
        !ClockNumber(date.substr(14, 2), 0, 59, 2, &t.tm_min) ||
        !ClockNumber(date.substr(17, 2), 0, 60, 2, &t.tm_sec) ||
        !ClockNumber(date.substr(20, 4), 1970, 9999, 4, &t.tm_year)) {
        return false;
    }
    t.tm_year -= 1900;
    t.tm_mon = static_cast<int>(month - std::begin(kMonths));
    *when = timegm(&t);
    std::tm check{};
    gmtime_r(when, &check);
    if (check.tm_wday != static_cast<int>(day - std::begin(kDays))) return false;
    *length = end + 1;
    return true;
}

// Text with CR LF line ends as a mailbox holds it: with LF line ends.
inline std::string LfLineEnds(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

// The users file shared by the authentication tests: alice has a {plain}
// secret (all three mechanisms), bob a crypt(3) hash of "s3cret" (LOGIN and
// PLAIN only).
inline std::string WriteUsersFile(const TempDir& dir) {
    std::string path = dir / "users";
    WriteFile(path,
              "# test users\n"
              "alice:{plain}wonderland\n"
              "\n"
              "bob:$6$saltsalt$As4wrv0kZlfch1du9WeH7qhskyLriQWySXrZzynnvi46nFnNxjdpl6ksRegrrKexvh"
              "Ia/Iny8S8uF3fVWTMuC1\n");
    return path;
}

// A users file with bob's crypt(3) hash alone: no {plain} secret.
inline std::string WriteHashOnlyUsersFile(const TempDir& dir) {
    std::string path = dir / "users-hashed";
    WriteFile(path,
              "bob:$6$saltsalt$As4wrv0kZlfch1du9WeH7qhskyLriQWySXrZzynnvi46nFnNxjdpl6ksRegrrKexvh"
              "Ia/Iny8S8uF3fVWTMuC1\n");
    return path;
}

// A stored message without the Received line the program writes at its top
// (after the envelope lines or a mailbox's From line): the field and its
// folded lines, with CR LF or (in a mailbox) LF line ends.
inline std::string WithoutReceived(const std::string& stored) {
    size_t start = stored.rfind("Received: ", 0) == 0 ? 0 : stored.find("\nReceived: ");
    if (start == std::string::npos) return stored;
    if (start > 0) start += 1;
    size_t end = stored.find('\n', start);
    while (end != std::string::npos && end + 1 < stored.size() &&
           (stored[end + 1] == '\t' || stored[end + 1] == ' ')) {
        end = stored.find('\n', end + 1);
    }
    return end == std::string::npos ? stored : stored.substr(0, start) + stored.substr(end + 1);
}

// The lines the program writes before a stored message (--dir, --maildir).
inline std::string EnvelopeLines(const std::string& sender,
                                 const std::vector<std::string>& recipients) {
    std::string head = "Return-Path: <" + sender + ">\r\n";
    for (const std::string& r : recipients) head += "Delivered-To: " + r + "\r\n";
    return head;
}

}  // namespace ovt::host::test
