// The one way this system starts a child process.
//
// Every child gets the executable as it lies on this machine (no search path,
// no shell), default signal dispositions, an empty signal mask, and no
// descriptor of ours but the three standard ones, even what this process
// inherited without close-on-exec. What callers choose: its standard
// streams, its process group, whether it dies with this process, its
// program name and its environment.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace velor::platform {

// A standard stream of the child: one of these or a descriptor of ours.
inline constexpr int kNullStream = -1;  // /dev/null
inline constexpr int kSameStream = -2;  // this process's own

enum class SpawnGroup {
    same,     // stays in this process's group and session
    own,      // a group of its own, whose id is its process id
    session,  // a session of its own: the signal that ends our group or terminal misses it
};

struct Spawn {
    std::string path{};                // the executable on this machine
    std::string programName{};         // its argv[0]; empty: path
    std::vector<std::string> args{};   // after the program name
    int stdio[3] = {kSameStream, kSameStream, kSameStream};
    SpawnGroup group = SpawnGroup::same;
    // Killed (SIGKILL) when this process ends. The request binds to the
    // thread that forks, so such children are all forked from one thread
    // that lives as long as the process; only where the system has the
    // request (Linux), else the start fails with ENOSYS.
    bool dieWithParent = false;
    // "NAME=value" entries; unset: this process's environment.
    std::optional<std::vector<std::string>> environment{};
};

// Starts the child; returns once the program runs. The error's code is the
// errno of the step that failed, its text errnoText of it; callers word the
// message as their own users read it.
Result<pid_t> spawnProcess(const Spawn& spawn);

}  // namespace velor::platform
