// Start-up of the application: the Russian interface language, one copy per
// user, and the hand-over of control to the shell inside Qt's event loop.
//
// Whether another copy runs is settled twice. A cheap first look asks the
// instance channel: a copy that has finished launching answers there, takes
// the links of this command line, and this copy ends. The lock on
// "app.lock" in the state folder decides: exactly one of several copies
// started together takes it; one that loses asks the holder once more
// (retrying briefly while the holder may still be launching) and ends. Every
// way out of start-up ends the process with status 0.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/client/app_instance.h"
#include "app/platform/alerts.h"
#include "app/shell.h"
#include "common/result.h"

namespace velor::app {

inline constexpr const char* kStartupAlertMessage = "Не удалось запустить Велор";
inline constexpr const char* kStartupAlertPrefix = "Не удалось проверить, запущено ли другое окно: ";

// What start-up takes from the command line, read before the application
// object removes its own options from it.
struct LaunchArguments {
    std::vector<std::string> urls;  // velor:// links, in order (scheme in any case)
    std::vector<std::string> all;   // every argument, program name first, for the model ("--restore-channel")
};
LaunchArguments readLaunchArguments(int argc, const char* const* argv);

// The one start-up alert, for an error of the state folder or the lock.
Alert startupAlert(const Error& error);

enum class InstanceOutcome {
    handedOver,  // the first look reached a running copy; nothing was touched
    otherCopy,   // another copy holds the lock (it was asked to come forward if it answered)
    failed,      // the folder or lock failed; the alert was shown
    holder,      // this copy holds the lock and runs
};

struct InstanceDecision {
    InstanceOutcome outcome = InstanceOutcome::failed;
    std::optional<AppInstance> instance;  // the held lock, for a holder
};

struct InstanceSettings {
    Result<std::string> folder = std::string();  // the state folder, or why there is none
    std::string identifier;                      // the bundle identifier (or the fallback)
    std::vector<std::string> urls;               // links to hand to a running copy
    // How long a copy that lost the lock keeps asking the holder.
    std::chrono::milliseconds retry{1000};
};

// Steps of start-up between the application object and the shell: the first
// look, the lock, the second ask or the alert.
InstanceDecision settleInstance(const InstanceSettings& settings, AlertPort& alerts);

}  // namespace velor::app

// The process entry of the application.
namespace VelorApp {
// Runs start-up and, in the copy that holds the lock, the event loop; 0 always.
// build comes from the executable's own build settings.
int main(int argc, char** argv, const velor::app::ShellBuild& build);
}  // namespace VelorApp
