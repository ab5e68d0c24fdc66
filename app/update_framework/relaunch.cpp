#include "app/update_framework/relaunch.h"

#include <unistd.h>

#include <cstring>

#include "platform/spawn.h"

namespace velor::app::updater {

std::vector<std::string> relaunchArguments(const Relaunch& r) {
    std::vector<std::string> args;
    if (r.waitForThisProcess) {
        args.push_back(kParentOption);
        args.push_back(std::to_string(::getpid()));
    }
    for (const auto& l : r.locks) {
        args.push_back(kLockOption);
        args.push_back(l);
    }
    args.push_back(kTimeoutOption);
    args.push_back(std::to_string(r.timeoutSeconds));
    args.push_back(kEndOfOptions);
    args.push_back(r.executable);
    for (const auto& a : r.arguments) args.push_back(a);
    return args;
}

bool startRelauncher(const Relaunch& r, std::string& why) {
    // The locks and sockets of this process must not live on in the
    // relauncher, and it has a session of its own: the signal that ends this
    // application's group must not end it.
    platform::Spawn spawn;
    spawn.path = r.relauncher;
    spawn.args = relaunchArguments(r);
    spawn.group = platform::SpawnGroup::session;
    auto pid = platform::spawnProcess(spawn);
    if (!pid) {
        why = "start " + r.relauncher + ": " + std::strerror(pid.error().code);
        return false;
    }
    return true;
}

}  // namespace velor::app::updater
