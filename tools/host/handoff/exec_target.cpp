#include "handoff/exec_target.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace ovt::host {
namespace {

constexpr int kExTempFail = 75;
constexpr size_t kOutputKept = 4096;

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void Reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// The message's bytes from `offset` with CR LF turned into LF, fed to the
// command as it takes them.
class LfFeeder {
  public:
    LfFeeder(int file, off_t offset) : file_(file), offset_(offset) {}
    // Writes what `to` takes without waiting; false once everything is
    // written, or the file could not be read (failed()).
    bool failed() const { return failed_; }
    bool Feed(int to) {
        while (true) {
            if (pos_ == out_.size() && !Refill()) return false;
            const ssize_t n = write(to, out_.data() + pos_, out_.size() - pos_);
            if (n < 0) return errno == EAGAIN || errno == EINTR;
            pos_ += static_cast<size_t>(n);
        }
    }

  private:
    bool Refill() {
        char buffer[16384];
        ssize_t n;
        while ((n = pread(file_, buffer, sizeof buffer, offset_)) < 0 && errno == EINTR) {
        }
        if (n < 0) {
            failed_ = true;
            return false;
        }
        if (n == 0) {
            if (pendingCr_) {
                out_.assign("\r");
                pendingCr_ = false;
                pos_ = 0;
                return true;
            }
            return false;
        }
        offset_ += n;
        out_.clear();
        pos_ = 0;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (pendingCr_) {
                pendingCr_ = false;
                if (c != '\n') out_ += '\r';
            }
            if (c == '\r') {
                pendingCr_ = true;
            } else {
                out_ += c;
            }
        }
        return !out_.empty() || Refill();
    }

    int file_;
    off_t offset_;
    std::string out_;
    size_t pos_ = 0;
    bool pendingCr_ = false;
    bool failed_ = false;
};

}  // namespace

std::vector<std::string> ExecEnvironment(const HandoffMessage& m) {
    const char* path = std::getenv("PATH");
    std::string recipients;
    for (const std::string& r : m.recipients) {
        if (!recipients.empty()) recipients += ' ';
        recipients += WithoutControls(r, 1024);
    }
    std::vector<std::string> env = {
        std::string("PATH=") + (path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin"),
        "SENDER=" + WithoutControls(m.sender, 1024),
        "RECIPIENTS=" + recipients,
        "CLIENT_ADDRESS=" + WithoutControls(m.clientAddress, 64),
        "CLIENT_PORT=" + std::to_string(m.clientPort),
        "CLIENT_HELO=" + WithoutControls(m.helo, 255),
        "SESSION_ID=" + WithoutControls(m.sessionId, 64),
        "MESSAGE_ID=" + WithoutControls(m.messageId, 64),
        "SASL_USERNAME=" + WithoutControls(m.authUser, 255),
        "TLS_PROTOCOL=" + WithoutControls(m.tlsProtocol, 32),
        "TLS_CIPHER=" + WithoutControls(m.tlsCipher, 96),
    };
    if (m.recipients.size() == 1)
        env.push_back("RECIPIENT=" + WithoutControls(m.recipients[0], 1024));
    return env;
}

HandoffVerdict ExecVerdict(int status, bool timedOut, const std::string& output) {
    if (timedOut)
        return {"451 4.3.0 the message could not be handed on in time, try again later", {}};
    if (WIFSIGNALED(status)) {
        return {"451 4.3.0 the message could not be handed on (signal " +
                    std::to_string(WTERMSIG(status)) + "), try again later",
                {}};
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 0) return {"250 2.0.0 message accepted", {}};
    if (code == kExTempFail || code < 0) {
        return {"451 4.3.0 the message could not be handed on, try again later", {}};
    }
    const std::string first = WithoutControls(output.substr(0, output.find('\n')));
    if (!first.empty()) return {"550 5.3.0 " + first, {}};
    return {"550 5.3.0 the message was refused (status " + std::to_string(code) + ")", {}};
}

ExecTarget::ExecTarget(ExecSettings settings)
    : settings_(std::move(settings)), pool_(settings_.maxAtOnce) {}

void ExecTarget::Submit(HandoffMessage message, HandoffDone done) {
    auto shared = std::make_shared<std::pair<HandoffMessage, HandoffDone>>(std::move(message),
                                                                           std::move(done));
    pool_.Post([this, shared] { shared->second(Run(shared->first)); },
               [shared] {
                   shared->second({"421 4.3.2 the server is shutting down, try again later", {}});
               });
}

// While it lives, a write to a command that stopped reading fails with
// EPIPE on this thread instead of raising SIGPIPE (which would end a host
// that does not ignore it); a SIGPIPE left pending is taken away at the end.
class PipeSignalBlock {
  public:
    PipeSignalBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~PipeSignalBlock() {
        const timespec now{0, 0};
        while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

  private:
    sigset_t pipe_, old_;
};

HandoffVerdict ExecTarget::Run(const HandoffMessage& message) {
    const PipeSignalBlock noPipeSignal;
    const auto fail = [](const std::string& why) {
        return HandoffVerdict{"451 4.3.0 " + WithoutControls(why) + ", try again later", {}};
    };
    Fd file(message.OpenFile());
    if (file.get() < 0) return fail("the message file cannot be read");
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return fail("no pipe");
    Fd inRead(in[0]), inWrite(in[1]);
    if (pipe2(out, O_CLOEXEC) != 0) return fail("no pipe");
    Fd outRead(out[0]), outWrite(out[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inRead.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so that the time-out ends whatever it started;
    // the default signal dispositions, so that it is not deaf to SIGPIPE.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> env = ExecEnvironment(message);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = settings_.argv;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawned =
        posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return fail("the command cannot be started");
    inRead.Reset();
    outWrite.Reset();
    fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(settings_.timeoutMs);
    LfFeeder feeder(file.get(), message.offset);
    std::string output;
    const auto keep = [&output](const char* data, ssize_t n) {
        if (n > 0 && output.size() < kOutputKept) output.append(data, static_cast<size_t>(n));
    };
    bool timedOut = false;
    bool outputOpen = true;
    int status = 0;
    while (true) {
        if (inWrite.get() >= 0 && !feeder.Feed(inWrite.get())) inWrite.Reset();
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            // What it printed before its end is still in the pipe (a child it
            // left behind may hold the pipe open: nothing more is waited for).
            fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
            char buffer[4096];
            ssize_t n;
            while (outputOpen && (n = read(outRead.get(), buffer, sizeof buffer)) > 0) {
                keep(buffer, n);
            }
            break;
        }
        if (ended < 0 && errno != EINTR) return fail("the command's end was not seen");
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd fds[2] = {{outputOpen ? outRead.get() : -1, POLLIN, 0}, {inWrite.get(), POLLOUT, 0}};
        // Woken by output, room for input, or soon enough to see the end.
        if (poll(fds, 2, static_cast<int>(std::min<long long>(left, 20))) < 0 && errno != EINTR) {
            break;
        }
        if (fds[0].revents != 0) {
            char buffer[4096];
            const ssize_t n = read(outRead.get(), buffer, sizeof buffer);
            if (n > 0) {
                keep(buffer, n);
            } else if (n == 0 || errno != EINTR) {
                outputOpen = false;
            }
        }
        if (inWrite.get() >= 0 && (fds[1].revents & (POLLERR | POLLHUP)) != 0) inWrite.Reset();
    }
    inWrite.Reset();
    if (feeder.failed()) {
        // The command saw only part of the message: whatever it said, the
        // message was not handed on whole.
        if (!timedOut && waitpid(pid, &status, WNOHANG) == 0) kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
        return fail("the message file could not be read");
    }
    if (timedOut) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return ExecVerdict(status, timedOut, output);
}

}  // namespace ovt::host
