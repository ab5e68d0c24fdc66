/*
 * Sends update requests to the user helper and applies the replies on the main thread. poll, check
 * and setAutomatic return without waiting: the transport callback changes no member, and the
 * closure it posts through the gate does. check leads to prepared, which validates the reply and
 * passes failures to prepareFailed. installationBegan switches the two quit calls: before it,
 * quitting is allowed at once and the connection is stopped; after it, the intent must be recorded
 * and the stop is skipped.
 */
#include "app/update/app_updates.h"

#include <QString>

#include <nlohmann/json.hpp>

#include "app/client/transport.h"
#include "app/model/main_thread.h"
#include "app/platform/alerts.h"
#include "common/json_reader.h"

namespace velor::app {
namespace {

constexpr double kStatusTimeout = 2;
constexpr double kPrepareTimeout = 25;
constexpr double kPreferenceTimeout = 3;
constexpr double kIntentTimeout = 3;
constexpr double kStopTimeout = 5;
constexpr size_t kCapabilityLength = 64;

// QString folds case for Cyrillic as well as Latin letters, which a byte-wise comparison of UTF-8
// would not do.
bool mentionsSignature(const std::string& text) {
    QString t = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    return t.contains(QStringLiteral("подпись"), Qt::CaseInsensitive) ||
           t.contains(QStringLiteral("signature"), Qt::CaseInsensitive);
}

}  // namespace

AppUpdates::AppUpdates(std::shared_ptr<Transport> transport, std::shared_ptr<AlertPort> alerts,
                       const std::string& ownBuild, QObject* parent)
    : QObject(parent),
      transport_(std::move(transport)),
      alerts_(std::move(alerts)),
      ownBuild_(parseBuildNumber(ownBuild)),
      gate_(std::make_unique<MainThreadGate>(this)) {}

// Closing the gate keeps closures that are still queued from reaching a destroyed controller.
AppUpdates::~AppUpdates() { gate_->close(); }

void AppUpdates::setState(ClientUpdateState s) {
    state_ = std::move(s);
    emit changed();
}

void AppUpdates::poll(bool) {
    if (polling_) return;
    polling_ = true;
    // The poster is taken here, on the main thread, and copied into the callback, which may
    // outlive this object.
    Poster post = gate_->poster();
    transport_->send({"GET", "/updates/status", kStatusTimeout}, [this, post](std::optional<HelperReply> r) {
        std::optional<ClientUpdateState> decoded;
        if (r && r->status == 200) {
            if (auto s = decodeClientUpdateState(r->body)) decoded = std::move(*s);
        }
        // Posted even when nothing was decoded; otherwise polling_ would stay set and block every
        // later poll. A failed poll keeps the previous state and emits nothing.
        post([this, decoded = std::move(decoded)] {
            polling_ = false;
            if (decoded) setState(*decoded);
        });
    });
}

bool AppUpdates::check(bool manual) {
    if (preparing_ || installing_) return false;
    preparing_ = true;
    Poster post = gate_->poster();
    std::string path = std::string("/updates/prepare?manual=") + (manual ? "1" : "0");
    transport_->send({"POST", path, kPrepareTimeout}, [this, post, manual](std::optional<HelperReply> r) {
        post([this, manual, r = std::move(r)] {
            // Cleared before the reply is handled, so a further check is accepted even if an alert
            // opened by prepared is still up.
            preparing_ = false;
            prepared(manual, r);
        });
    });
    return true;
}

void AppUpdates::prepared(bool manual, const std::optional<HelperReply>& reply) {
    if (!reply || reply->status != 200) return prepareFailed(manual, reply);
    auto j = readJSON(reply->body);
    if (!j || !j->is_object()) return prepareFailed(manual, reply);
    // Gives a pointer into j, or null for a missing key or a value that is not a string; the
    // pointers hold while j lives.
    auto text = [&](const char* key) -> const std::string* {
        auto it = j->find(key);
        return it != j->end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const std::string* feed = text("feed_url");
    const std::string* capability = text("capability");
    const std::string* decision = text("decision");
    // The whole reply is refused unless the feed matches exactly, the capability has 64 bytes and
    // a decision is present. Nothing is stored before this passes.
    if (!feed || *feed != kUpdateFeedURL || !capability || capability->size() != kCapabilityLength || !decision)
        return prepareFailed(manual, reply);
    // Another decision is a normal answer with nothing to install, so a manual check reports
    // completion, not failure.
    if (*decision != "offer" && *decision != "current") {
        if (manual) alerts_->runModal({texts::kCheckDone, texts::kCheckDoneText, {}});
        return;
    }
    // Kept because authorizeTermination sends it as the session header.
    capability_ = *capability;
    // The hand-over to the update framework: there is none in this build, so
    // the check ends as a failed one.
    prepareFailed(manual, std::nullopt);
}

// Automatic checks fail silently. For a manual one, the helper's "error" text merely selects
// between two fixed messages; without a reply or a readable error the general one is shown.
void AppUpdates::prepareFailed(bool manual, const std::optional<HelperReply>& reply) {
    if (!manual) return;
    std::string error;
    if (reply) {
        auto j = readJSON(reply->body);
        if (j && j->is_object()) {
            auto it = j->find("error");
            if (it != j->end() && it->is_string()) error = it->get<std::string>();
        }
    }
    alerts_->runModal({texts::kCheckUnavailable, mentionsSignature(error) ? texts::kCheckSignatureText : texts::kCheckFailedText, {}});
}

void AppUpdates::setAutomatic(bool on) {
    Poster post = gate_->poster();
    std::string body = nlohmann::json{{"auto_update", on}}.dump();
    transport_->send({"POST", "/updates/preferences", kPreferenceTimeout, body}, [this, post, on](std::optional<HelperReply> r) {
        std::optional<ClientUpdateState> decoded;
        if (r && r->status == 200) {
            if (auto s = decodeClientUpdateState(r->body)) decoded = std::move(*s);
        }
        post([this, on, decoded = std::move(decoded)] {
            if (!decoded) {
                // The toggle shows the stored value again.
                alerts_->runModal({texts::kPreferenceFailed, texts::kPreferenceFailedText, {}});
                // state_ is left alone, so it still holds the last value the helper confirmed.
                return;
            }
            setState(*decoded);
            // The new state must be in place first, since available() and paused are read from it.
            // Turning the preference on then starts a silent check if an update is waiting.
            if (on && available() && !state_.paused) check(false);
        });
    });
}

bool AppUpdates::authorizeTermination() {
    if (!installing_) return true;
    std::string body = nlohmann::json{{"build", targetBuild_}}.dump();
    // Blocks so that the answer is known before the application quits; the body names the build
    // given to installationBegan.
    auto r = transport_->roundTrip({"POST", "/updates/intent", kIntentTimeout, body, {{kUpdateSessionHeader, capability_}}});
    if (r && r->status == 200) return true;
    alerts_->runModal({texts::kUpdatePaused, texts::kUpdatePausedText, {}});
    return false;
}

void AppUpdates::disconnectForTermination() {
    // During an installation the connection is left up, matching the intent that
    // authorizeTermination records.
    if (installing_) return;
    (void)transport_->roundTrip({"POST", "/stop", kStopTimeout});
}

void AppUpdates::installationBegan(int64_t build) {
    targetBuild_ = build;
    installing_ = true;
}

}  // namespace velor::app
