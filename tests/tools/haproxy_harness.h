// A real HAProxy in front of ovt-smtpd programs: TCP mode on a free port,
// round robin over the backends, the PROXY protocol version 2 to them and
// a health check (a connection that starts with a LOCAL header) every
// 200 ms; stopped by its pid.
#pragma once

#include "host_harness.h"

namespace ovt::host::test {

inline std::string HaproxyPath() {
    if (HaveTool("haproxy")) return "haproxy";
    return access("/usr/sbin/haproxy", X_OK) == 0 ? "/usr/sbin/haproxy" : "";
}

inline std::string HaproxyConfig(int front, const std::vector<int>& backends) {
    std::string config =
        "defaults\n"
        "    mode tcp\n"
        "    timeout connect 1s\n"
        "    timeout client 20s\n"
        "    timeout server 20s\n"
        "    timeout check 2s\n"
        "    retries 3\n"
        "    option redispatch\n"
        "frontend smtp\n"
        "    bind 127.0.0.1:" +
        std::to_string(front) +
        "\n"
        "    default_backend hosts\n"
        "backend hosts\n"
        "    balance roundrobin\n";
    for (size_t i = 0; i < backends.size(); ++i) {
        config += "    server b" + std::to_string(i) + " 127.0.0.1:" + std::to_string(backends[i]) +
                  " send-proxy-v2 check inter 200ms fall 2 rise 1\n";
    }
    return config;
}

class Balancer {
  public:
    explicit Balancer(const TempDir& dir) : dir_(dir) {}
    ~Balancer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            WaitChild(pid_, 5000);
        }
    }
    Balancer(const Balancer&) = delete;
    Balancer& operator=(const Balancer&) = delete;

    // On a free port (another when the chosen one was taken meanwhile).
    ::testing::AssertionResult Start(const std::vector<int>& backends) {
        const std::string haproxy = HaproxyPath();
        if (haproxy.empty()) {
            return ::testing::AssertionFailure()
                   << "haproxy is not installed: install the Debian package haproxy "
                      "(scripts/test.sh installs the test packages)";
        }
        for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
            port_ = FreePort();
            WriteFile(dir_ / "haproxy.cfg", HaproxyConfig(port_, backends));
            pid_ = Spawn({haproxy, "-db", "-f", dir_ / "haproxy.cfg"}, "", dir_ / "haproxy.out",
                         dir_ / "haproxy.out");
            if (pid_ < 0) break;
            for (int wait = 0; wait < 50; ++wait) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;  // it could not start: try again
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (pid_ < 0) return ::testing::AssertionFailure() << ReadFile(dir_ / "haproxy.out");
        return ::testing::AssertionSuccess();
    }
    int port() const { return port_; }

  private:
    const TempDir& dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace ovt::host::test
