// A throw-away Postfix instance of the test's own: configuration, queue and
// log in a directory of the test's, no mail system of the machine's touched,
// nothing in a chroot, stopped by its master's pid. The caller adds what the
// test needs: a relay host and TLS for a client of ours, an smtpd listener and
// access maps for a downstream server, a transport for LMTP delivery.
#pragma once

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ovt::test {

constexpr const char* kPostfix = "/usr/sbin/postfix";
constexpr const char* kPostfixSendmail = "/usr/sbin/sendmail";

// The services every instance runs, none listening on the network.
constexpr const char* kPostfixBaseServices =
    "pickup    unix  n  -  n  1     1  pickup\n"
    "cleanup   unix  n  -  n  -     0  cleanup\n"
    "qmgr      unix  n  -  n  300   1  qmgr\n"
    "tlsmgr    unix  -  -  n  1000? 1  tlsmgr\n"
    "rewrite   unix  -  -  n  -     -  trivial-rewrite\n"
    "bounce    unix  -  -  n  -     0  bounce\n"
    "defer     unix  -  -  n  -     0  bounce\n"
    "trace     unix  -  -  n  -     0  bounce\n"
    "verify    unix  -  -  n  -     1  verify\n"
    "flush     unix  n  -  n  1000? 0  flush\n"
    "proxymap  unix  -  -  n  -     -  proxymap\n"
    "smtp      unix  -  -  n  -     -  smtp\n"
    "relay     unix  -  -  n  -     -  smtp\n"
    "lmtp      unix  -  -  n  -     -  lmtp\n"
    "showq     unix  n  -  n  -     -  showq\n"
    "error     unix  -  -  n  -     -  error\n"
    "retry     unix  -  -  n  -     -  error\n"
    "discard   unix  -  -  n  -     -  discard\n"
    "anvil     unix  -  -  n  -     1  anvil\n"
    "scache    unix  -  -  n  -     1  scache\n"
    "postlog   unix-dgram n  -  n  -  1  postlogd\n";

class PostfixInstance {
  public:
    // `dir` is a directory of the test's; the instance lives in DIR/postfix.
    explicit PostfixInstance(std::string dir) : dir_(std::move(dir)), root_(dir_ + "/postfix") {}
    ~PostfixInstance() { Stop(); }
    PostfixInstance(const PostfixInstance&) = delete;
    PostfixInstance& operator=(const PostfixInstance&) = delete;

    // main.cf lines after the instance's own; master.cf lines after the base services.
    ::testing::AssertionResult Start(const std::string& mainCf, const std::string& masterCf = {}) {
        const passwd* owner = getpwnam("postfix");
        if (owner == nullptr) return ::testing::AssertionFailure() << "no user postfix";
        if (geteuid() != 0) {
            return ::testing::AssertionFailure() << "a private Postfix instance needs root";
        }
        // The daemons run as postfix and reach their queue through these.
        chmod(dir_.c_str(), 0755);
        for (const char* sub : {"", "/conf", "/queue", "/data"}) {
            std::filesystem::create_directories(root_ + sub);
            chmod((root_ + sub).c_str(), 0755);
        }
        if (chown((root_ + "/data").c_str(), owner->pw_uid, owner->pw_gid) != 0) {
            return ::testing::AssertionFailure() << "cannot hand the data directory to postfix";
        }
        Write(conf() + "/main.cf", BaseMainCf() + mainCf);
        Write(conf() + "/master.cf", std::string(kPostfixBaseServices) + masterCf);
        started_ = true;
        const std::string command = std::string(kPostfix) + " -c " + conf() + " start 2>&1";
        std::string output;
        if (FILE* p = popen(command.c_str(), "r")) {
            char buffer[512];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) output.append(buffer, n);
            if (pclose(p) != 0) {
                return ::testing::AssertionFailure() << "postfix start: " << output << Maillog();
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            // The pid file holds the number right-aligned in a field, then a line end.
            const long pid =
                std::strtol(Read(root_ + "/queue/pid/master.pid").c_str(), nullptr, 10);
            if (pid > 0) {
                master_ = static_cast<pid_t>(pid);
                return ::testing::AssertionSuccess();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return ::testing::AssertionFailure() << "no master pid: " << Maillog();
    }

    void Stop() {
        if (started_ && master_ <= 0) {
            // Started, but its pid was never read: stop it through its own command.
            const std::string command =
                std::string(kPostfix) + " -c " + conf() + " stop >/dev/null 2>&1";
            if (std::system(command.c_str()) != 0) {
                ADD_FAILURE() << "postfix stop failed";
            }
        }
        started_ = false;
        if (!Running(master_)) return;
        kill(master_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Running(master_) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_FALSE(Running(master_)) << "the Postfix master " << master_ << " did not stop";
        master_ = -1;
    }

    std::string root() const { return root_; }
    std::string conf() const { return root_ + "/conf"; }
    std::string Maillog() const { return Read(root_ + "/maillog"); }
    // A file in the configuration directory (maps, certificates).
    void WriteConf(const std::string& name, const std::string& content) const {
        Write(conf() + "/" + name, content);
    }

  private:
    std::string BaseMainCf() const {
        return "compatibility_level = 3.6\n"
               "queue_directory = " +
               root_ +
               "/queue\n"
               "data_directory = " +
               root_ +
               "/data\n"
               "myhostname = postfix.test\n"
               "mydomain = postfix.test\n"
               "myorigin = postfix.test\n"
               "mydestination =\n"
               "alias_maps =\n"
               "alias_database =\n"
               "local_recipient_maps =\n"
               "inet_interfaces = loopback-only\n"
               "inet_protocols = ipv4\n"
               "smtp_dns_support_level = disabled\n"
               "syslog_name = postfix-ovt-test\n"
               "maillog_file_prefixes = " +
               root_ +
               "\n"
               "maillog_file = " +
               root_ + "/maillog\n";
    }
    static bool Running(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    static void Write(const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        chmod(path.c_str(), 0644);
    }

    std::string dir_;
    std::string root_;
    bool started_ = false;
    pid_t master_ = -1;
};

// An instance that listens on `port` and delivers example.org's users into
// ROOT/vmail/USER/ as nobody; refused@ and deferred@ are answered 5xx and 4xx.
inline ::testing::AssertionResult StartSmtpDownstream(PostfixInstance& postfix, int port) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) return ::testing::AssertionFailure() << "no user nobody";
    const std::string vmail = postfix.root() + "/vmail";
    std::filesystem::create_directories(vmail);
    if (chown(vmail.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
        return ::testing::AssertionFailure() << "cannot hand " << vmail << " to nobody";
    }
    const std::string conf = postfix.conf();
    std::filesystem::create_directories(conf);
    postfix.WriteConf("access",
                      "refused@example.org REJECT no such user here\n"
                      "deferred@example.org DEFER mailbox busy\n");
    postfix.WriteConf("vmailbox", "alice@example.org alice/\nbob@example.org bob/\n");
    const std::string uid = std::to_string(nobody->pw_uid), gid = std::to_string(nobody->pw_gid);
    return postfix.Start(
        "virtual_mailbox_domains = example.org\n"
        "virtual_mailbox_base = " +
            vmail +
            "\n"
            "virtual_mailbox_maps = texthash:" +
            conf +
            "/vmailbox\n"
            "virtual_uid_maps = static:" +
            uid +
            "\n"
            "virtual_gid_maps = static:" +
            gid +
            "\n"
            "virtual_minimum_uid = 1\n"
            "mynetworks = 127.0.0.0/8\n"
            "smtpd_recipient_restrictions = check_recipient_access texthash:" +
            conf + "/access, permit_mynetworks, reject_unauth_destination\n",
        "127.0.0.1:" + std::to_string(port) +
            " inet n - n - - smtpd\n"
            "virtual   unix  -  n  n  -  -  virtual\n");
}

// The messages StartSmtpDownstream's instance delivered to `user`, in no set order.
inline std::vector<std::string> SmtpDownstreamMessages(const PostfixInstance& postfix,
                                                       const std::string& user) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator(postfix.root() + "/vmail/" + user + "/new", ec)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        out.push_back(text.str());
    }
    return out;
}

}  // namespace ovt::test
