/*
 * Drives an update from the helper's status to the framework's installation and reports the
 * progress back. A status poll stores the state, brings the notification in step and may start a
 * check; a check asks the helper to prepare, and a usable reply hands its capability to the
 * framework controller, which is made on first need. The framework then calls back here, and those
 * calls set the target build and the installing flag that the quit questions depend on. Helper
 * replies are posted through the main thread gate before they touch any member, so the flags need
 * no lock.
 */
#include "app/model/app_updates.h"

#include <QString>

#include <nlohmann/json.hpp>

#include "app/client/transport.h"
#include "app/model/main_thread.h"
#include "app/platform/alerts.h"
#include "common/json_reader.h"
#include "common/proclog.h"

namespace velor::app {
namespace {

constexpr double kStatusTimeout = 2;
constexpr double kPrepareTimeout = 25;
constexpr double kPreferenceTimeout = 3;
constexpr double kReportTimeout = 3;
constexpr double kIntentTimeout = 3;
constexpr double kUpdateStopTimeout = 5;
constexpr size_t kCapabilityLength = 64;
// A failed prepare holds background checks back this long.
constexpr auto kRetryPause = std::chrono::seconds(60);

// QString is used because the search must ignore case in Cyrillic too, which a byte-wise
// comparison of UTF-8 would not do.
bool mentionsSignature(const std::string& text) {
    QString t = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    return t.contains(QStringLiteral("подпись"), Qt::CaseInsensitive) ||
           t.contains(QStringLiteral("signature"), Qt::CaseInsensitive);
}

// No reply, a status other than 200 and a body that does not decode all become the same empty
// result, so callers have one failure to handle.
std::optional<ClientUpdateState> decodedState(const std::optional<HelperReply>& r) {
    if (!r || r->status != 200) return std::nullopt;
    auto s = decodeClientUpdateState(r->body);
    if (!s) return std::nullopt;
    return std::move(*s);
}

// The failure code of an abort; empty for a permission that must be renewed.
// The framework's "nothing to install" never comes here.
std::string failureOf(const framework::UpdateError& e) {
    if (e.domain != framework::kErrorDomain) return "installation";
    // The empty string is a signal to aborted(), which then reports "permission_required" in place
    // of "failed". Codes not listed here count as "installation", as do errors of a foreign
    // domain.
    switch (e.code) {
        case 4001:
        case 4007:
        case 4008:
        case 4012: return {};
        case 3001:
        case 3002: return "signature";
        case 1002:
        case 2001: return "network";
        default: return "installation";
    }
}

}  // namespace

AppUpdates::AppUpdates(std::shared_ptr<Transport> transport, std::shared_ptr<AlertPort> alerts,
                       const std::string& ownBuild, std::shared_ptr<NotificationCenter> notifications,
                       framework::ControllerFactory framework, QObject* parent)
    : QObject(parent),
      transport_(std::move(transport)),
      alerts_(std::move(alerts)),
      notifications_(std::move(notifications)),
      factory_(std::move(framework)),
      ownBuild_(parseBuildNumber(ownBuild)),
      gate_(std::make_unique<MainThreadGate>(this)) {
    configureNotifications();
}

AppUpdates::~AppUpdates() {
    // The gate closes first, so replies still on their way find nothing to run. The controller
    // goes while the other members still exist, because it was given this object as its delegate
    // and may reach it until it is destroyed.
    gate_->close();
    if (notifications_) notifications_->setDelegate(nullptr);
    controller_.reset();
}

void AppUpdates::setState(ClientUpdateState s) {
    state_ = std::move(s);
    emit changed();
}

// --- status ---

void AppUpdates::poll(bool) { pollState(); }

void AppUpdates::pollState() {
    if (polling_) return;
    polling_ = true;
    // The poster is taken here and captured by value, so the reply callback can post without
    // touching this object; the members are used only inside the posted function.
    Poster post = gate_->poster();
    transport_->send({"GET", "/updates/status", kStatusTimeout}, [this, post](std::optional<HelperReply> r) {
        post([this, decoded = decodedState(r)] { statusArrived(decoded); });
    });
}

void AppUpdates::statusArrived(const std::optional<ClientUpdateState>& decoded) {
    // Cleared before the test for a failed reply; otherwise one failed poll would block all later
    // ones.
    polling_ = false;
    if (!decoded) return;
    setState(*decoded);
    syncUpdateNotification();
    // A click on the notification waits here for a status that decodes: a failed poll returns
    // above and leaves the flag set for the next one. Once read it is cleared, even when there is
    // nothing to install.
    if (notificationUpdateRequested_) {
        notificationUpdateRequested_ = false;
        if (available() && !state_.paused) check(true);
    }
    // The background rule: once per offered build while prepares succeed.
    if (!state_.due || !available() || state_.paused) return;
    // With build 120 on offer, a started check stores 120 and later polls skip it until another
    // build, say 121, is offered. A failed prepare resets the stored build to 0, so 120 is tried
    // again after the pause.
    if (steadyNow() >= nextAutomaticCheck_ && backgroundTarget_ != state_.target_build) {
        int64_t target = state_.target_build;
        // The build is marked only if the check was started; one refused because another is
        // running is tried again at a later poll.
        if (check(false)) backgroundTarget_ = target;
    }
}

// --- checks ---

bool AppUpdates::check(bool manual) {
    if (preparing_ || installing_) return false;
    // Before the first usable prepare reply there is no controller to ask, and the check goes
    // ahead.
    if (controller_ && !controller_->updater().canCheckNow()) return false;
    preparing_ = true;
    Poster post = gate_->poster();
    std::string path = std::string("/updates/prepare?manual=") + (manual ? "1" : "0");
    transport_->send({"POST", path, kPrepareTimeout}, [this, post, manual](std::optional<HelperReply> r) {
        post([this, manual, r = std::move(r)] {
            // Cleared before prepared() runs, so that each of its early returns leaves room for
            // another check, and an alert shown there does not hold the flag.
            preparing_ = false;
            prepared(manual, r);
        });
    });
    return true;
}

void AppUpdates::prepared(bool manual, const std::optional<HelperReply>& reply) {
    // The tests in this order; the first that fails decides.
    if (!reply || reply->status != 200) return prepareFailed(manual, reply);
    auto j = readJSON(reply->body);
    if (!j || !j->is_object()) return prepareFailed(manual, reply);
    auto text = [&](const char* key) -> const std::string* {
        auto it = j->find(key);
        // A value of another JSON type counts as missing. The pointer leads into j and is valid
        // only as long as j is.
        return it != j->end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const std::string* feed = text("feed_url");
    // The framework reads its feed from feedAddress(), which returns this same constant, so a
    // reply naming another address cannot redirect it and ends as a failed prepare.
    if (!feed || *feed != kUpdateFeedURL) return prepareFailed(manual, reply);
    const std::string* capability = text("capability");
    if (!capability || capability->size() != kCapabilityLength) return prepareFailed(manual, reply);
    const std::string* decision = text("decision");
    if (!decision) return prepareFailed(manual, reply);
    // Any other decision is an answer, not a failure: no retry pause starts and backgroundTarget_
    // stays, so a background check for that build is not repeated at the next poll.
    if (*decision != "offer" && *decision != "current") {
        if (manual) alerts_->runModal({texts::kCheckDone, texts::kCheckDoneText, {}});
        return;
    }
    // Kept as a member because authorizeTermination() sends it again when an installation is about
    // to end the application.
    capability_ = *capability;
    if (!controller_ && !factory_) {
        // No framework in this build to hand the check to: it ends as a failed one.
        return prepareFailed(manual, std::nullopt);
    }
    handOver(manual);
}

void AppUpdates::handOver(bool manual) {
    const std::vector<std::pair<std::string, std::string>> headers = {{kUpdateSessionHeader, capability_}};
    if (!controller_) {
        auto made = factory_(false, this);
        if (!made) return prepareFailed(manual, std::nullopt);
        // The header is set before startUpdater(), so that a request made during the start already
        // carries the capability. The framework's own schedule is switched off afterwards, since
        // statusArrived() decides when a background check is due.
        made->updater().setExtraHeaders(headers);
        controller_ = std::move(made);
        controller_->startUpdater();
        controller_->updater().setAutomaticChecks(false);
        controller_->updater().setAutomaticDownloads(state_.auto_update);
    }
    // At every prepare: the capability is new at each start of the user helper.
    framework::Updater& updater = controller_->updater();
    updater.setExtraHeaders(headers);
    updater.setAutomaticDownloads(state_.auto_update);
    // The user's check goes first whatever the preference says. A background check may lead to a
    // download only with automatic updates on; otherwise it just asks for information.
    if (manual) controller_->checkAsUser();
    else if (state_.auto_update) updater.checkInBackground();
    else updater.checkInformationOnly();
}

void AppUpdates::prepareFailed(bool manual, const std::optional<HelperReply>& reply) {
    // Forgetting the build lets the same one be tried again, and the time set below keeps
    // statusArrived() from doing so at its next poll. A manual check does not consult that time
    // and can be repeated at once.
    backgroundTarget_ = 0;
    nextAutomaticCheck_ = steadyNow() + kRetryPause;
    if (!manual) return;
    std::string error;
    // Without a reply, or with a body that has no "error" string, the text stays empty and the
    // alert shows the general failure.
    if (reply) {
        auto j = readJSON(reply->body);
        if (j && j->is_object()) {
            auto it = j->find("error");
            if (it != j->end() && it->is_string()) error = it->get<std::string>();
        }
    }
    alerts_->runModal(
        {texts::kCheckUnavailable, mentionsSignature(error) ? texts::kCheckSignatureText : texts::kCheckFailedText, {}});
}

// --- preference ---

void AppUpdates::setAutomatic(bool on) {
    // The state is not changed ahead of the reply: until the helper confirms, state() keeps the
    // stored preference, and a failure leaves nothing to undo.
    Poster post = gate_->poster();
    std::string body = nlohmann::json{{"auto_update", on}}.dump();
    transport_->send({"POST", "/updates/preferences", kPreferenceTimeout, body},
                     [this, post, on](std::optional<HelperReply> r) {
                         post([this, on, decoded = decodedState(r)] {
                             if (!decoded) {
                                 // The toggle shows the stored value again.
                                 preferenceFailed();
                                 return;
                             }
                             setState(*decoded);
                             syncUpdateNotification();
                             applyAutomaticPreference(on);
                             // Turning the preference on or off lets a later due poll check again
                             // for a build that was already handled under the old setting.
                             backgroundTarget_ = 0;
                             if (on && available() && !state_.paused) check(false);
                         });
                     });
}

void AppUpdates::applyAutomaticPreference(bool on) {
    if (controller_) controller_->updater().setAutomaticDownloads(on);
}

void AppUpdates::preferenceFailed() {
    alerts_->runModal({texts::kPreferenceFailed, texts::kPreferenceFailedText, {}});
}

// --- the framework's events ---

std::string AppUpdates::feedAddress() { return kUpdateFeedURL; }

// Later reports and the quit intent name this build, so the framework's callbacks store it before
// they report.
void AppUpdates::takeItem(const framework::UpdateItem& item) { targetBuild_ = parseBuildNumber(item.version); }

void AppUpdates::willDownload(const framework::UpdateItem& item, const framework::DownloadRequest&) {
    takeItem(item);
    reportPhase("downloading");
}

void AppUpdates::didDownload(const framework::UpdateItem& item) {
    takeItem(item);
    reportPhase("ready");
}

void AppUpdates::willInstall(const framework::UpdateItem& item) {
    takeItem(item);
    installing_ = true;
    reportPhase("installing");
}

bool AppUpdates::postponeRelaunch(const framework::UpdateItem& item, std::function<void()> resume) {
    takeItem(item);
    // Must be set before authorizeTermination(), which otherwise answers true at once without
    // recording the intent. The return value is true even on refusal: the relaunch stays postponed
    // and resume is simply not called.
    installing_ = true;
    if (authorizeTermination() && resume) resume();
    return true;
}

bool AppUpdates::installOnQuit(const framework::UpdateItem& item, std::function<void()> installNow) {
    // With automatic updates off the offer is declined before any member changes, so quitting goes
    // on as if no update were waiting.
    if (!state_.auto_update) return false;
    takeItem(item);
    installing_ = true;
    reportPhase("installing");
    if (authorizeTermination() && installNow) installNow();
    return true;
}

void AppUpdates::aborted(const framework::UpdateError& error) {
    // Finding nothing to install is a normal end of a check: it is neither logged nor reported to
    // the helper.
    if (error.domain == framework::kErrorDomain && error.code == framework::codes::kNothingToInstall) return;
    logLine("обновление прервано: " + error.domain + " " + std::to_string(error.code) + ": " + error.message);
    std::string failure = failureOf(error);
    if (failure.empty()) reportPhase("permission_required");
    else reportPhase("failed", failure);
    // Reset after the report, because reportPhase() reads targetBuild_; the other way round the
    // helper would be told of build 0.
    installing_ = false;
    targetBuild_ = 0;
}

void AppUpdates::reportPhase(const std::string& phase, const std::string& failure) {
    // The progress is coarse: 100 for "ready" and 0 for the other phases, "downloading" included.
    nlohmann::ordered_json body = {{"phase", phase},
                                   {"target_build", targetBuild_},
                                   {"progress", phase == "ready" ? 100 : 0},
                                   {"failure_code", failure}};
    transport_->send({"POST", "/updates/report", kReportTimeout, body.dump()}, [](std::optional<HelperReply>) {});
}

// --- quitting ---

bool AppUpdates::authorizeTermination() {
    if (!installing_) return true;
    std::string body = nlohmann::json{{"build", targetBuild_}}.dump();
    // The call blocks because the caller needs the answer before it goes on quitting. No reply
    // within the timeout counts as a refusal, just like a status other than 200.
    auto r = transport_->roundTrip({"POST", "/updates/intent", kIntentTimeout, body, {{kUpdateSessionHeader, capability_}}});
    if (r && r->status == 200) return true;
    alerts_->runModal({texts::kUpdatePaused, texts::kUpdatePausedText, {}});
    return false;
}

void AppUpdates::disconnectForTermination() {
    // During an installation the stop is not sent, so the connection whose intent was recorded is
    // not taken down by the quit.
    if (installing_) return;
    (void)transport_->roundTrip({"POST", "/stop", kUpdateStopTimeout});
}

void AppUpdates::applicationWillTerminate() {
    if (controller_) controller_->applicationWillTerminate();
}

// --- the required-update notification ---

void AppUpdates::configureNotifications() {
    if (!notifications_) return;
    notifications_->setDelegate(this);
    NotificationCategory category;
    category.identifier = updateNotice::kCategory;
    category.actions.push_back({updateNotice::kAction, updateNotice::kActionTitle, true});
    notifications_->setCategories({category});
}

void AppUpdates::syncUpdateNotification() {
    int64_t build = state_.notificationBuild(ownBuild_);
    auto generation = updateNotification_.replace(build);
    // An empty generation ends the work here, so the notice is not removed and the permission not
    // asked again.
    if (!generation || !notifications_) return;
    // The old notice is withdrawn before the test of the build, so a build of 0 still clears a
    // notice shown earlier.
    notifications_->removePending({updateNotice::kRequest});
    notifications_->removeDelivered({updateNotice::kRequest});
    if (build <= 0) return;
    Poster post = gate_->poster();
    uint64_t gen = *generation;
    notifications_->requestAuthorization(notify::kAlert | notify::kSound, [this, post, build, gen](bool granted) {
        post([this, granted, build, gen] { authorized(granted, build, gen); });
    });
}

void AppUpdates::authorized(bool granted, int64_t build, uint64_t generation) {
    // The permission may be answered long after it was asked. The build and generation captured
    // then are compared with the current ones, so an answer for a replaced notice adds nothing.
    if (!granted || !updateNotification_.accepts(build, generation)) return;
    // The state may also have changed in the meantime, by a pause for example, so the conditions
    // are tested again on its present values.
    if (!state_.required || !available() || state_.paused || state_.target_build != build) return;
    NotificationRequest request;
    request.identifier = updateNotice::kRequest;
    request.category = updateNotice::kCategory;
    request.title = updateNotice::kTitle;
    request.body = std::string(updateNotice::kBodyHead) + state_.version + updateNotice::kBodyTail;
    request.defaultSound = true;
    notifications_->add(request);
}

unsigned AppUpdates::willPresent(const NotificationRequest&) { return notify::kBanner | notify::kSound; }

void AppUpdates::didReceive(const NotificationResponse& response, std::function<void()> completion) {
    if (response.category == updateNotice::kCategory &&
        (response.action == updateNotice::kAction || response.action == notify::kDefaultAction)) {
        // This can run on a thread of the notification centre, so the work is posted and
        // completion is called without waiting for it. Responses of other categories or actions
        // only get the completion.
        gate_->poster()([this] {
            // Set before the poll, so that statusArrived() finds it. If a poll is already in
            // flight, pollState() returns at once and the reply to that one serves the request.
            notificationUpdateRequested_ = true;
            if (presentUpdate) presentUpdate();
            pollState();
        });
    }
    if (completion) completion();
}

}  // namespace velor::app
