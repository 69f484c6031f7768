// A throw-away Dovecot LMTP server on loopback: configuration, state and
// mailboxes in a directory of the test's, a listener on a free port (and a
// Unix socket), users from a passwd-file (others are refused at RCPT), mail
// delivered into DIR/mail/USER/Maildir. Started in the foreground and stopped
// by its pid.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_port.h"

extern char** environ;

namespace ovt::test {

constexpr const char* kDovecot = "/usr/sbin/dovecot";

class DovecotLmtp {
  public:
    // `root` is an empty directory the instance may fill; every directory
    // above it must be open to others (the mail is delivered as nobody when
    // the test runs as root).
    explicit DovecotLmtp(std::string root) : root_(std::move(root)) {}
    ~DovecotLmtp() { Stop(); }
    DovecotLmtp(const DovecotLmtp&) = delete;
    DovecotLmtp& operator=(const DovecotLmtp&) = delete;

    // Starts the server for these local parts ("alice" takes alice@ any
    // domain); false with `error` set when it does not come up in 10 s.
    bool Start(const std::vector<std::string>& users, std::string* error) {
        namespace fs = std::filesystem;
        // The mail belongs to an unprivileged user: as root, nobody (Dovecot
        // refuses to deliver as root); otherwise whoever runs the test.
        const bool root = geteuid() == 0;
        const passwd* owner = root ? getpwnam("nobody") : getpwuid(geteuid());
        const passwd* self = getpwuid(geteuid());
        if (owner == nullptr || self == nullptr) {
            *error = "no user to deliver as";
            return false;
        }
        for (const char* sub : {"/base", "/mail"}) fs::create_directories(root_ + sub);
        chmod(root_.c_str(), 0755);
        if (root && chown((root_ + "/mail").c_str(), owner->pw_uid, owner->pw_gid) != 0) {
            *error = "cannot hand the mail directory over";
            return false;
        }
        port_ = FreeLoopbackPort();
        {
            std::ofstream users_file(root_ + "/users");
            for (const std::string& u : users) {
                users_file << u << "::" << owner->pw_uid << ":" << owner->pw_gid << "::" << root_
                           << "/mail/" << u << "\n";
            }
        }
        const std::string me = self->pw_name;
        std::ofstream(root_ + "/dovecot.conf")
            << "base_dir = " << root_ << "/base\n"
            << "state_dir = " << root_ << "/base/state\n"
            << "log_path = " << root_ << "/dovecot.log\n"
            << "instance_name = ovt-test-" << port_ << "\n"
            << "protocols = lmtp\n"
            << "ssl = no\n"
            << "listen = 127.0.0.1\n"
            << "mail_location = maildir:~/Maildir\n"
            << "first_valid_uid = 1\n"
            << "default_internal_user = " << me << "\n"
            << "default_internal_group = " << GroupName(self->pw_gid) << "\n"
            << "default_login_user = " << me << "\n"
            << "auth_username_format = %Ln\n"
            << "userdb {\n  driver = passwd-file\n  args = " << root_ << "/users\n}\n"
            << "passdb {\n  driver = passwd-file\n  args = " << root_ << "/users\n}\n"
            << "service lmtp {\n"
            << "  inet_listener lmtp {\n    address = 127.0.0.1\n    port = " << port_ << "\n  }\n"
            << "  unix_listener " << root_ << "/lmtp.sock {\n    mode = 0666\n  }\n"
            << (root ? "  user = root\n" : "") << "}\n"
            << "service anvil {\n  chroot =\n}\n"
            << "service stats {\n  unix_listener stats-reader {\n    user = " << me
            << "\n  }\n  unix_listener stats-writer {\n    user = " << me << "\n  }\n}\n";
        std::vector<std::string> args = {kDovecot, "-F", "-c", root_ + "/dovecot.conf"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = root_ + "/dovecot.out";
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int spawned = posix_spawn(&pid_, kDovecot, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            pid_ = -1;
            *error = "cannot start " + std::string(kDovecot);
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (LoopbackPortAccepts(port_) && fs::exists(socketPath())) return true;
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        *error = "Dovecot did not come up: " + Slurp(out) + Slurp(root_ + "/dovecot.log");
        return false;
    }

    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (waitpid(pid_, nullptr, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
    }

    int port() const { return port_; }
    std::string socketPath() const { return root_ + "/lmtp.sock"; }
    std::string log() const { return Slurp(root_ + "/dovecot.log"); }

    // The messages delivered to `user`, as their bytes, in no set order.
    std::vector<std::string> Messages(const std::string& user) const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e :
             std::filesystem::directory_iterator(root_ + "/mail/" + user + "/Maildir/new", ec)) {
            out.push_back(Slurp(e.path().string()));
        }
        return out;
    }

  private:
    static std::string Slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static std::string GroupName(gid_t gid) {
        std::ifstream groups("/etc/group");
        std::string line;
        while (std::getline(groups, line)) {
            const size_t a = line.find(':'), b = line.find(':', a + 1), c = line.find(':', b + 1);
            if (c != std::string::npos && line.substr(b + 1, c - b - 1) == std::to_string(gid)) {
                return line.substr(0, a);
            }
        }
        return "nogroup";
    }
    std::string root_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace ovt::test
