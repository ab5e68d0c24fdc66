/*
 * Turns the helper's state and errors into what the control routes send back. statusView
 * synchronises with the service and gathers a StatusView, which statusJSON writes out;
 * recordSpeedCheck validates and stores a finished measurement, and speedCheckJSON writes that
 * result. Both take the remaining wait from the CheckLimiter in app.checks, and leave it at 0 when
 * there is no limiter. The connection state is read under app.mu, while the limiter has a mutex of
 * its own.
 */
#include "helper/user/control.h"

#include <cmath>

#include "helper/account/center.h"
#include "helper/app.h"
#include "helper/tunnel/netenv.h"
#include "helper/user/connect.h"

namespace velor {

const std::vector<ErrorWord>& errorWords() {
    // Matching is case-sensitive and runs from the top, so a text with both "connection refused"
    // and "EOF" gets the phrase of the former. The last row maps a phrase to itself, which cuts
    // away any detail around it.
    static const std::vector<ErrorWord> table = {
        {"network is unreachable", "пропала сеть: сменился сетевой интерфейс"},
        {"no recent network activity", "сервер перестал отвечать"},
        {"deadline exceeded", "сервер не ответил вовремя"},
        {"i/o timeout", "сервер не ответил вовремя"},
        {"connection refused", "канал не запущен"},
        {"transport closed", "соединение с сервером разорвано"},
        {"reality verification failed", "сервер отверг ключ доступа"},
        {"authentication failed", "сервер отверг ключ доступа"},
        {"no such host", "не удалось определить адрес"},
        {"EOF", "сервер закрыл соединение"},
        {"канал не поднялся", "канал не поднялся"},
    };
    return table;
}

std::string human(std::string_view errorText) {
    for (const auto& w : errorWords())
        if (errorText.find(w.substring) != std::string_view::npos) return w.phrase;
    return std::string(errorText);
}

// The caller holds mu_. The result turns negative once the interval is over: with last_ at 10 s, a
// now of 12 s gives 3 s and 16 s gives -1 s, so callers test for more than zero.
std::chrono::nanoseconds CheckLimiter::remainingLocked(MonoTime now) const {
    // last_ starts at the clock's epoch, so without used_ a first check within 5 s of that epoch
    // would be refused.
    if (!used_) return std::chrono::nanoseconds(0);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(last_ + kInterval - now);
}

std::pair<bool, std::chrono::nanoseconds> CheckLimiter::allow(MonoTime now) {
    std::lock_guard lk(mu_);
    auto remaining = remainingLocked(now);
    // A refusal leaves last_ alone, so repeated attempts do not prolong the wait. Test and mark
    // share one lock, so two simultaneous callers cannot both pass.
    if (remaining.count() > 0) return {false, remaining};
    used_ = true;
    last_ = now;
    return {true, std::chrono::nanoseconds(0)};
}

std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> CheckLimiter::wait(MonoTime now) {
    std::lock_guard lk(mu_);
    auto remaining = remainingLocked(now);
    if (remaining.count() > 0) return {remaining, std::chrono::nanoseconds(kInterval)};
    return {std::chrono::nanoseconds(0), std::chrono::nanoseconds(0)};
}

std::string retryText(std::chrono::nanoseconds remaining) {
    // 2.5 s becomes 3 and 2.4 s becomes 2.
    long long s = std::llround(static_cast<double>(remaining.count()) / 1e9);
    return "повторить через " + std::to_string(s) + " с";
}

nlohmann::ordered_json statusJSON(const StatusView& v) {
    nlohmann::ordered_json j;
    j["allow_server_selection"] = v.allowServerSelection;
    j["running"] = v.running;
    j["active"] = v.active;
    j["auto"] = v.autoFailover;
    j["helper"] = v.helper;
    j["helper_outdated"] = v.helperOutdated;
    j["center_routing"] = v.centerRouting;
    j["primary"] = v.primary;
    j["verified"] = v.verified;
    j["latency_ms"] = v.latencyMs;
    j["down_bps"] = v.downBps;
    j["up_bps"] = v.upBps;
    j["peak_bps"] = v.peakBps;
    // Made an array first, so that an empty list is written as [] and not as null.
    j["best_bps"] = nlohmann::ordered_json::array();
    for (auto b : v.bestBps) j["best_bps"].push_back(b);
    j["check_wait_ms"] = v.checkWaitMs;
    j["check_total_ms"] = v.checkTotalMs;
    j["check_next_ms"] = v.checkNextMs;
    j["message"] = v.message;
    j["channels"] = nlohmann::ordered_json::array();
    for (const auto& n : v.channels) j["channels"].push_back(n);
    j["autoconnect"] = v.autoconnect;
    j["protected"] = v.protectedOn;
    j["protection_armed"] = v.protectionArmed;
    return j;
}

nlohmann::ordered_json speedCheckJSON(const SpeedCheckResult& r) {
    nlohmann::ordered_json j;
    j["bps"] = r.bps;
    j["channel"] = r.channel;
    j["wait_ms"] = r.waitMs;
    return j;
}

bool allowServerSelection(UserApp& app) {
    if (!app.account) return false;
    return centerAllowsServerSelection(app);
}

StatusView statusView(UserApp& app) {
    // Comes before the lock, so that the fields copied below already reflect the service's answer.
    syncFromDaemon(app);
    StatusView v;
    {
        std::lock_guard lk(app.mu);
        v.running = app.running;
        v.active = app.active;
        v.autoFailover = app.autoFailover;
        v.helper = app.helper;
        v.helperOutdated = app.helperOutdated;
        v.centerRouting = app.centerRouting;
        v.verified = app.running && app.verified;
        v.protectedOn = app.protectedOn;
        v.protectionArmed = app.protectionArmed;
        v.latencyMs = app.latencyMs;
        v.message = app.lastError;
    }
    v.allowServerSelection = allowServerSelection(app);
    // The default route is looked up only while running, and outside app.mu.
    v.primary = v.running && weOwnDefaultRoute();
    v.autoconnect = app.autoconnectWanted();
    v.downBps = app.downBps.load();
    v.upBps = app.upBps.load();
    v.peakBps = app.peakBps.load();
    v.bestBps = app.bestSpeeds();
    if (app.checks) {
        auto [remaining, total] = app.checks->wait(steadyNow());
        // The cast cuts towards zero: 1.9 ms left is shown as 1.
        v.checkWaitMs = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
        v.checkTotalMs = std::chrono::duration_cast<std::chrono::milliseconds>(total).count();
    }
    ChannelList list = app.channels();
    if (list) {
        v.channels.reserve(list->size());
        for (const auto& c : *list) v.channels.push_back(c.Name);
    }
    return v;
}

Result<SpeedCheckResult> recordSpeedCheck(UserApp& app, int index, const std::string& channelID, int64_t bps) {
    static const char* kChanged = "сервер сменился во время проверки; повторите замер";
    // Held to the end, so that code changing running or active under app.mu cannot slip in between
    // the test and rememberSpeed.
    std::lock_guard lk(app.mu);
    if (!app.running || app.active != index) return fail(kChanged);
    // The list may have been replaced during the measurement: the index must still
    // name the channel that was measured.
    ChannelList list = app.channels();
    if (!list || index < 0 || static_cast<size_t>(index) >= list->size() || (*list)[index].ID != channelID)
        return fail(kChanged);
    const Channel& ch = (*list)[index];
    app.rememberSpeed(ch.ID, bps);
    SpeedCheckResult r;
    r.bps = bps;
    r.channel = ch.Name;
    if (app.checks) {
        auto [remaining, total] = app.checks->wait(steadyNow());
        (void)total;
        // The limiter counts from the moment allow() accepted the check, not from its end: a 3 s
        // measurement leaves about 2000 ms, and one longer than 5 s leaves 0.
        r.waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
    }
    return r;
}

}  // namespace velor
