// Runs a program of the build and collects its exit status and output, for
// tests of the tools and of hosts in processes of their own. The child
// inherits the environment (OVT_REGISTRY included).
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace ovt::testing {

struct ProgramResult {
    int status = -1;     // the exit status; -1 when it could not be run or did not exit
    std::string output;  // standard output and standard error together
};

inline ProgramResult RunProgram(const std::vector<std::string>& args) {
    ProgramResult result;
    int fds[2];
    if (args.empty() || pipe(fds) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return result;
    }
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, n);
    close(fds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

// A file of the build tree (the tests run with OVT_BUILD_DIR set); empty when
// the variable is missing.
inline std::string BuildFile(const std::string& relative) {
    const char* dir = std::getenv("OVT_BUILD_DIR");
    return dir != nullptr && *dir != 0 ? std::string(dir) + "/" + relative : std::string();
}

}  // namespace ovt::testing
