// Long-lived children tied to this process: on this machine the child asks to
// be killed when this process dies (the spawner forks such children from one
// thread that lives as long as the process).
#include "common/errors.h"
#include "platform/platform.h"
#include "platform/spawn.h"

namespace velor::platform {

Result<pid_t> launchChild(const ChildLaunch& c) {
    Spawn spawn;
    spawn.path = c.path;
    spawn.args = c.args;
    const int streams[3] = {c.in, c.out, c.err};
    for (int t = 0; t < 3; ++t) spawn.stdio[t] = streams[t] < 0 ? kNullStream : streams[t];
    spawn.group = SpawnGroup::own;
    spawn.dieWithParent = true;
    auto pid = spawnProcess(spawn);
    if (!pid) return Error("fork/exec " + c.path + ": " + errnoText(pid.error().code), pid.error().code);
    return *pid;
}

}  // namespace velor::platform
