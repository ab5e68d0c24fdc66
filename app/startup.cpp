#include "app/startup.h"

#include <QApplication>
#include <QTimer>

#include <cerrno>
#include <thread>

#include "app/model/instance_inbox.h"
#include "app/model/language.h"
#include "app/platform/bundle.h"
#include "app/platform/instance_channel.h"
#include "app/platform/state_folder.h"
#include "app/shell.h"
#include "app/views/message_box.h"
#include "common/errors.h"
#include "common/proclog.h"
#include "common/text.h"

namespace velor::app {
namespace {

bool isVelorLink(std::string_view arg) {
    size_t colon = arg.find(':');
    return colon != std::string_view::npos && lower(arg.substr(0, colon)) == "velor";
}

// Asks the holder until it answers or the time is up: a copy that has just
// taken the lock serves the channel only once it has finished launching.
void askHolder(const std::string& folder, const InstanceSettings& s) {
    auto until = std::chrono::steady_clock::now() + s.retry;
    for (;;) {
        if (handOver(folder, s.identifier, s.urls)) return;
        if (std::chrono::steady_clock::now() >= until) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

LaunchArguments readLaunchArguments(int argc, const char* const* argv) {
    LaunchArguments a;
    for (int i = 0; i < argc; ++i) a.all.emplace_back(argv[i]);
    for (int i = 1; i < argc; ++i)
        if (isVelorLink(argv[i])) a.urls.emplace_back(argv[i]);
    return a;
}

Alert startupAlert(const Error& error) {
    return Alert{kStartupAlertMessage, std::string(kStartupAlertPrefix) + describeError(error), {}};
}

InstanceDecision settleInstance(const InstanceSettings& s, AlertPort& alerts) {
    InstanceDecision d;
    if (!s.folder) {
        alerts.runModal(startupAlert(s.folder.error()));
        d.outcome = InstanceOutcome::failed;
        return d;
    }
    const std::string& folder = *s.folder;
    // First look: a running copy that has finished launching answers at once.
    if (handOver(folder, s.identifier, s.urls)) {
        d.outcome = InstanceOutcome::handedOver;
        return d;
    }
    auto lock = AppInstance::make(folder);
    if (lock) {
        d.outcome = InstanceOutcome::holder;
        d.instance.emplace(std::move(*lock));
        return d;
    }
    if (lock.error().code == EWOULDBLOCK) {
        askHolder(folder, s);
        d.outcome = InstanceOutcome::otherCopy;
        return d;
    }
    alerts.runModal(startupAlert(lock.error()));
    d.outcome = InstanceOutcome::failed;
    return d;
}

}  // namespace velor::app

namespace VelorApp {

int main(int argc, char** argv, const velor::app::ShellBuild& build) {
    using namespace velor::app;
    LaunchArguments args = readLaunchArguments(argc, argv);
    useRussianLocale();
    QApplication application(argc, argv);
    installRussianTranslations(application);

    // A bundle that cannot be read has no identifier; the lock still decides.
    auto bundle = mainBundle();
    Bundle b = bundle ? *bundle : Bundle{};

    MessageBoxAlerts alerts;
    InstanceSettings settings;
    settings.folder = stateFolder();
    settings.identifier = b.identifierOrFallback();
    settings.urls = args.urls;
    InstanceDecision decision = settleInstance(settings, alerts);
    if (decision.outcome != InstanceOutcome::holder) return 0;

    std::unique_ptr<Shell> shell = makeShell(bundle ? std::optional<Bundle>(*bundle) : std::nullopt, args.all, build);
    shell->launched();
    InstanceInbox inbox(*settings.folder, settings.identifier);
    if (!inbox.serving()) velor::logLine("другие копии не смогут передать ссылки: " + inbox.error());
    QObject::connect(&inbox, &InstanceInbox::handedOver, [&shell](const QStringList& urls) {
        shell->activate();
        std::vector<std::string> list;
        for (const auto& u : urls) list.push_back(u.toStdString());
        if (!list.empty()) shell->openURLs(list);
    });
    // The links of this copy's own command line arrive as a freshly launched
    // application gets them, once the event loop runs.
    if (!args.urls.empty())
        QTimer::singleShot(0, &application, [&shell, urls = args.urls] { shell->openURLs(urls); });
    application.exec();
    return 0;
}

}  // namespace VelorApp
