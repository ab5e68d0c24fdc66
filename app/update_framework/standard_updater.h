// The update framework of this build: a standard controller and its updater
// (app/platform/update_framework.h) that read the signed feed from the user
// helper's loopback endpoint, download and check the archive, install it over
// the bundle and relaunch through velor-relaunch. Qt stays in the .cpp; the
// caller sees only the framework's interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/update_framework.h"
#include "common/result.h"

namespace velor::app::updater {

class UpdateWindows;

// The largest archive the updater downloads.
inline constexpr uint64_t kMaxArchiveBytes = 128ull << 20;
// The folder name prefix of a download kept while it is checked.
inline constexpr const char* kDownloadFolderPrefix = "velor-app-update-";

struct UpdaterOptions {
    std::string bundleFolder;  // the bundle an update replaces
    int64_t ownBuild = 0;      // this build's number; only a newer item is installed
    std::string updateKey;     // the update signing key, 32 raw bytes (see decodeUpdateKey)
    // Asks the application to quit through its usual termination path (so
    // that its should-terminate question runs). Called from the event loop,
    // never from inside a delegate call.
    std::function<void()> requestQuit;
    // The windows of a user check; none: a user check goes on as if the user
    // had chosen to install. Not owned; must outlive the controller.
    UpdateWindows* windows = nullptr;
    // The relaunch: velor-relaunch, the application it starts with its
    // arguments, and the lock files of the processes that must end first (the
    // application's and its user helper's). No relauncher: no relaunch.
    std::string relauncher;
    std::string relaunchExecutable;
    std::vector<std::string> relaunchArguments;
    std::vector<std::string> waitLocks;
    // Where downloads are kept while checked; empty: $TMPDIR, else /tmp.
    std::string downloadFolder;
    // Time without a byte before a transfer fails, and the longest a whole
    // transfer may take (the endpoint paces an archive at 2 MiB/s and ends
    // its download window after 15 minutes).
    int feedTimeoutMs = 30000;
    int downloadTimeoutMs = 60000;
    int feedDeadlineMs = 60000;
    int downloadDeadlineMs = 20 * 60 * 1000;
    // The rename of the installation's swap; a seam for tests.
    std::function<int(const char* from, const char* to)> rename;
};

// The controller for this delegate. Checks before the updater is started are ignored.
std::unique_ptr<framework::StandardController> makeStandardController(UpdaterOptions options, bool startUpdater,
                                                                      framework::UpdaterDelegate* delegate);

// What the update controller is given to make its standard controller.
framework::ControllerFactory makeControllerFactory(UpdaterOptions options);

// The options of the application at executable: its bundle beside it and
// that bundle's build number (0 when it is not a build number), velor-relaunch
// beside it, the lock files of the application and its user helper in the
// state folder, and the key from its build setting. requestQuit and windows
// are the caller's to set.
Result<UpdaterOptions> applicationOptions(const std::string& executable, const std::string& stateFolder,
                                          std::string_view updateKeyBase64);

// The key from its build setting's standard Base64 form; none unless it is 32 bytes.
std::optional<std::string> decodeUpdateKey(std::string_view base64);

// The item build rule: a signed decimal (one optional sign, digits only,
// within 64 bits); none otherwise.
std::optional<int64_t> parseBuildNumber(std::string_view text);

}  // namespace velor::app::updater
