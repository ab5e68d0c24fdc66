// Child processes for tests: start a program with its output in files, wait
// for it within a bound, and wait for conditions within a bound.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/patience.h"

namespace velor::test {

// Starts argv[0] (an absolute path) with exactly env as its environment,
// standard input from /dev/null and standard output and error appended to
// the two files (opened before the child takes uid, so they may live in
// root's folders); as uid when it is not 0. With exe, that program runs and
// argv[0] is only the name it is started under; with cwd, it starts there;
// with ownNetwork, in a network namespace of its own with its loopback up (a
// user helper binds the update endpoint's fixed port). The child's pid, -1 on
// failure.
struct SpawnOptions {
    std::string exe = {};
    std::string cwd = {};
    bool ownNetwork = false;
};
pid_t spawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& outPath, const std::string& errPath, uid_t uid = 0,
                   const SpawnOptions& options = {});

// Gives the process up to uid, with gid as its group and no supplementary
// groups, in that order; false when a step fails. Only system calls: it may
// run in a child forked from a threaded process.
[[nodiscard]] bool becomeUser(uid_t uid, gid_t gid);

// This process's own environment, as spawnProcess takes it.
std::vector<std::string> ownEnvironment();

// Waits for pid to end within limit (stretched in a sanitized build): its
// exit status (-1 when a signal ended it), or nothing when it still runs.
std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds limit);

// Sends sig and waits for the end (SIGKILL after limit); the exit status.
int stopProcess(pid_t pid, int sig, std::chrono::milliseconds limit = std::chrono::seconds(10));

// pid exists and is not a zombie waiting for whoever inherited it.
bool processRuns(pid_t pid);

// The processes whose parent is parent, read from /proc.
std::vector<pid_t> childrenOf(pid_t parent);

// The program pid runs, from /proc (links resolved); empty when it is gone.
std::filesystem::path executableOf(pid_t pid);

// The processes running exe (not zombies), read from /proc: a program that
// another process started again is no child of the test's.
std::vector<pid_t> processesRunning(const std::filesystem::path& exe);

// The children of parent whose program's file name is name: the application's
// user helper among the short tools it also runs (the computer's name through
// scutil), which may be in flight at any look.
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& name);

// Checks pred every 10 ms until it holds or limit (stretched in a sanitized
// build) passes.
template <class Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
    auto until = std::chrono::steady_clock::now() + patient(limit);
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace velor::test
