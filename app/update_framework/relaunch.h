// The relaunch after an installation. The new build cannot start while this
// application and its user helper run: their single-instance locks would turn
// it away. So a small program of ours (velor-relaunch) is started detached;
// it waits for this process to end and for the locks to come free, and then
// becomes the new build, with this process's environment.
#pragma once

#include <string>
#include <vector>

namespace velor::app::updater {

// Options of velor-relaunch, in the order it reads them.
inline constexpr const char* kParentOption = "--parent";   // <pid>: wait until it has ended
inline constexpr const char* kLockOption = "--lock";       // <path>: wait until nobody holds it (repeatable)
inline constexpr const char* kTimeoutOption = "--timeout"; // <seconds>: give up, starting nothing
inline constexpr const char* kEndOfOptions = "--";         // then the executable and its arguments
inline constexpr int kRelaunchTimeoutSeconds = 120;

struct Relaunch {
    std::string relauncher;  // path of velor-relaunch
    std::string executable;  // the application to start
    std::vector<std::string> arguments;
    std::vector<std::string> locks;  // lock files held by the processes that must end first
    bool waitForThisProcess = true;
    int timeoutSeconds = kRelaunchTimeoutSeconds;
};

// velor-relaunch's arguments (after its program name) for r.
std::vector<std::string> relaunchArguments(const Relaunch& r);

// Starts velor-relaunch in a session of its own, with this process's
// environment and none of its descriptors but the standard three. Nobody
// waits for it. False when it could not be started.
bool startRelauncher(const Relaunch& r, std::string& why);

}  // namespace velor::app::updater
