// The update framework as the application's update controller sees it: a
// standard controller owning an updater, and the updater's delegate, which
// the controller implements. The framework reads the signed feed from the
// user helper's loopback endpoint, downloads and checks the archive, installs
// it beside the bundle and relaunches; what it tells its delegate and asks of
// it is fixed here, its inner working is its own.
//
// Every call in both directions happens on the application's main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velor::app::framework {

// One offered update, as the feed's item describes it.
struct UpdateItem {
    std::string version;       // the build number text of the item (F:version)
    std::string shortVersion;  // the version shown to people
    std::string description;   // plain text
    std::string archiveURL;
    uint64_t length = 0;      // the enclosure's declared length in bytes
    std::string edSignature;  // Base64 Ed25519 signature of the whole archive
};

// The framework's own error domain, and its codes.
inline constexpr const char* kErrorDomain = "velor.updater";
namespace codes {
inline constexpr int64_t kNothingToInstall = 1001;
inline constexpr int64_t kFeedUnreadable = 1002;
inline constexpr int64_t kDownloadFailed = 2001;
inline constexpr int64_t kFeedSignature = 3001;
inline constexpr int64_t kArchiveSignature = 3002;
inline constexpr int64_t kInstallationFailed = 4005;
inline constexpr int64_t kBundleNotWritable = 4012;
}  // namespace codes

struct UpdateError {
    std::string domain;  // kErrorDomain, or another domain for failures the framework passes on
    int64_t code = 0;
    std::string message;  // for logs; never shown as markup
};

// The archive request the framework is about to send; passed to the delegate
// unchanged (the session header reaches it through the updater's extra headers).
struct DownloadRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
};

class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    virtual std::string feedAddress() = 0;
    virtual void willDownload(const UpdateItem& item, const DownloadRequest& request) = 0;
    virtual void didDownload(const UpdateItem& item) = 0;
    virtual void willInstall(const UpdateItem& item) = 0;
    // May the relaunch after installation be postponed? The delegate may run
    // `resume` before it answers; true keeps the relaunch waiting for it.
    virtual bool postponeRelaunch(const UpdateItem& item, std::function<void()> resume) = 0;
    // Install when the application quits? true: the delegate handles it and
    // may run `installNow` before it answers; false: the framework does not
    // install on quit.
    virtual bool installOnQuit(const UpdateItem& item, std::function<void()> installNow) = 0;
    virtual void aborted(const UpdateError& error) = 0;
};

class Updater {
public:
    virtual ~Updater() = default;
    virtual void start() = 0;
    // False while a check runs, until it ends or its update is installed.
    virtual bool canCheckNow() const = 0;
    virtual void setAutomaticChecks(bool on) = 0;
    virtual void setAutomaticDownloads(bool on) = 0;
    virtual bool automaticDownloads() const = 0;
    // Replaces the set of header lines sent with every request of the framework.
    virtual void setExtraHeaders(std::vector<std::pair<std::string, std::string>> headers) = 0;
    virtual void checkInBackground() = 0;
    virtual void checkInformationOnly() = 0;
};

class StandardController {
public:
    virtual ~StandardController() = default;
    virtual Updater& updater() = 0;
    virtual void startUpdater() = 0;
    // A check the user asked for: the framework shows its own windows.
    virtual void checkAsUser() = 0;
    // The application is terminating: an update still waiting is installed now.
    virtual void applicationWillTerminate() = 0;
};

// How the update controller makes its standard controller: the framework of
// this build in the application, a fake in tests. `startUpdater` false leaves
// the updater to be started by the caller.
using ControllerFactory =
    std::function<std::unique_ptr<StandardController>(bool startUpdater, UpdaterDelegate* delegate)>;

}  // namespace velor::app::framework
