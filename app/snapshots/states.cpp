// The states the snapshot tool writes, in order. One line each.
#include <cerrno>
#include <cstring>

#include "app/model/access_errors.h"
#include "app/model/core_rules.h"
#include "app/snapshots/account_states.h"
#include "app/snapshots/shell_states.h"
#include "app/snapshots/snapshots.h"
#include "app/snapshots/updater_states.h"
#include "app/startup.h"
#include "common/errors.h"

namespace velor::app {
namespace {

// Running on channel i, verified and holding the default route, with traffic.
void connected(MainScene& s, int64_t i = 1) {
    // Changes the status in place and keeps the channel list and the other starting values of the
    // scene. The index counts from zero, so the default 1 is the second channel, «Франкфурт».
    // States that differ from this one in a single field call it first and then change that field.
    Status& st = s.in.status;
    st.running = true;
    st.active = i;
    st.primary = true;
    st.verified = true;
    st.latency_ms = 35;
    st.down_bps = 2'450'000;
    st.up_bps = 312'000;
    st.peak_bps = 18'700'000;
}

void checking(MainScene& s) {
    // Must come first, as it sets verified to true and the latency to 35; the lines below take
    // both back. The channel, the default route and the traffic figures stay as when connected.
    connected(s);
    s.in.status.verified = false;
    s.in.status.latency_ms = 0;
}

// Long enough to need more than one line in the window. The tags around the last words are part of
// the text itself, so the picture shows what the view does with markup in a message.
const char* const kLongMessage =
    "Не удалось подключиться к каналу «Франкфурт»: узел не ответил за 20 секунд, повторная попытка через "
    "5 секунд; если ошибка повторится, выберите другой канал или проверьте сеть <b>Wi-Fi</b>";

// An update the user helper offers and is ready to check.
void offered(MainScene& s) {
    // Leaves required, paused, notice and updateInstalling at their defaults, which makes this the
    // optional banner. The other banner states call it and then set what sets them apart.
    s.in.update.configured = true;
    s.in.update.target_build = 2;
    s.in.update.version = "1.4.0";
    s.in.updateAvailable = true;
}

// Used by both the paused and the plain notice banner, so the two can be compared over the same
// text. It too carries tags in its wording.
const char* const kReleaseNotice =
    "Исправлено переподключение после сна, ускорен выбор канала и обновлены списки серверов; после установки "
    "приложение перезапустится само, подключение сохранится <i>без паузы</i>";

// The status menus' status: three channels, the second running.
Status panelStatus(bool running, bool primary = true, bool picking = false) {
    // The third name holds an ampersand, which a Qt menu takes as the mark of a shortcut letter
    // unless it is doubled, so the channel menu's picture shows how such a name comes out.
    Status s({"Амстердам", "Франкфурт", "Рига & Таллин"}, true);
    s.running = running;
    s.active = 1;
    s.primary = primary;
    // The latency follows running, so a stopped status carries no measurement. The active channel
    // stays 1 either way, and primary keeps its default of true even when stopped.
    s.latency_ms = running ? 35 : 0;
    s.allow_server_selection = picking;
    return s;
}

// Only builds the table: the setups and render functions in it run later, when a picture is asked
// for. A name serves both as the command line argument and as the file name, so it must be unique
// across all the tables; of two equal ones the later picture would overwrite the earlier.
std::vector<Snapshot> shellSnapshots() {
    // Each setup starts from the signed-in, stopped scene, which is why power-off changes nothing,
    // while first-start throws those inputs away for the defaults. In row-picked-while-running
    // channel 2 is active and row 0 is clicked; the source only notes the call, so the status
    // still says 2. The hover state queues two gestures, which run in the order written. An
    // alert's last braces list its buttons, and empty ones name none.
    return {
        mainState("first-start", [](MainScene& s) { s.in = MainInputs{}; }),
        mainState("helper-checking", [](MainScene& s) { s.in.status.helper = false; s.in.helperChecking = true; }),
        mainState("helper-install", [](MainScene& s) { s.in.status.helper = false; }),
        mainState("helper-update", [](MainScene& s) { s.in.status.center_routing = false; }),
        mainState("power-off", [](MainScene&) {}),
        mainState("power-checking", [](MainScene& s) { checking(s); }),
        mainState("power-connected", [](MainScene& s) { connected(s); }),
        mainState("power-stalled", [](MainScene& s) { connected(s); s.in.status.primary = false; }),
        mainState("power-busy", [](MainScene& s) { connected(s); s.in.busy = true; }),
        mainState("row-picked-while-running", [](MainScene& s) { connected(s, 2); s.clickRow(0); }),
        mainState("hover-row-and-button", [](MainScene& s) { s.hoverRow(2); s.hoverPower(); }),
        mainState("protection-notice", [](MainScene& s) { s.in.status.protection_armed = true; }),
        mainState("message-two-lines", [](MainScene& s) { checking(s); s.in.status.message = kLongMessage; }),
        mainState("parallel-vpn-popover",
                  [](MainScene& s) { connected(s); s.in.parallelVPNs = {"Corp VPN", "Home"}; s.openWarning(); }),
        mainState("settings-menu", [](MainScene& s) { s.openSettings(); }),
        mainState("settings-menu-exporting", [](MainScene& s) { s.in.exporting = true; s.openSettings(true); }),
        mainState("update-banner-optional", [](MainScene& s) { offered(s); }),
        mainState("update-banner-required", [](MainScene& s) { offered(s); s.in.update.required = true; }),
        mainState("update-banner-paused",
                  [](MainScene& s) { offered(s); s.in.update.paused = true; s.in.update.notice = kReleaseNotice; }),
        mainState("update-banner-notice", [](MainScene& s) { offered(s); s.in.update.notice = kReleaseNotice; }),
        mainState("update-banner-installing", [](MainScene& s) { offered(s); s.in.updateInstalling = true; }),

        menuState("status-menu-off", panelStatus(false)),
        menuState("status-menu-connected", panelStatus(true)),
        menuState("status-menu-stalled", panelStatus(true, false)),
        menuState("status-menu-channels", panelStatus(true, true, true)),
        menuState("status-menu-update-available", panelStatus(false), {false, true}),
        menuState("status-menu-update-required", panelStatus(true), {true, true}),
        glyphState("glyph-lit", GlyphKind::lit),
        glyphState("glyph-dim", GlyphKind::dim),
        glyphState("glyph-update", GlyphKind::update),

        alertState("alert-startup", {kStartupAlertMessage, std::string(kStartupAlertPrefix) + errnoDescription(ELOOP), {}}),
        alertState("alert-action-failed", {texts::kActionFailed, texts::kNoReplyInTime, {}}),
        alertState("alert-install-failed", {texts::kInstallFailed, texts::kCancelled, {}}),
        alertState("alert-helper-not-ready", {texts::kHelperNotReady, texts::kNotConfirmed, {}}),
        alertState("alert-stop-failed", {texts::kStopFailed, texts::kNoReply, {}}),
        alertState("alert-protection-on",
                   {texts::kProtectionOnQuestion, texts::kProtectionOnText, {texts::kProtectionOnButton, kCancelButton}}),
        alertState("alert-protection-failed", {texts::kProtectionFailed, "<b>ошибка</b> помощника", {}}),
        alertState("alert-export-failed", {texts::kExportFailed, texts::kNoReply, {}}),
        alertState("alert-clear-logs", {texts::kClearQuestion, texts::kClearText, {texts::kClearButton, kCancelButton}}),
        alertState("alert-clear-failed", {texts::kClearFailed, texts::kNoReply, {}}),
        alertState("alert-sign-in-failed", {texts::kSignInFailed, deviceAccessExplanation(std::string("code_used")), {}}),
        panelState("panel-import-folder", false),
        panelState("panel-export-logs", true),
    };
}

}  // namespace

const std::vector<Snapshot>& allSnapshots() {
    // Built on the first call and kept until the program ends, so the reference returned stays
    // valid and later calls cost nothing.
    static const std::vector<Snapshot> states = [] {
        // The order here is the order of writing: shell states first, then the account window's,
        // then the updater's. A new group is appended in the same way.
        std::vector<Snapshot> all = shellSnapshots();
        // The returned vector lives until its loop ends, so its entries can be moved out instead
        // of copying their names and functions.
        for (auto& s : accountSnapshots()) all.push_back(std::move(s));
        for (auto& s : updaterSnapshots()) all.push_back(std::move(s));
        return all;
    }();
    return states;
}

}  // namespace velor::app
