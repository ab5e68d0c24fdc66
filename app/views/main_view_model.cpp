/*
 * Works out what the window shows and what a press does, from its arguments alone and without
 * keeping state. target names the channel a press is about and isOn tells whether the tunnel
 * already runs on it; powerPress and mainLook both build on these two, so the button's look and
 * its action follow one rule. mainLook gathers the rest into a MainLook, and the small functions
 * around it format speeds or turn flags into looks.
 */
#include "app/views/main_view_model.h"

#include <algorithm>
#include <charconv>

namespace velor::app {
namespace {

// to_chars ignores the locale and writes no terminating zero, hence the length from r.ptr. Callers
// pass at most the int64 maximum / 1e6, 13 digits, so 64 bytes are enough.
std::string fixed(double v, int decimals) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    return std::string(buf, r.ptr);
}

// The tiles in their order: title, width, hint.
struct TileSpec {
    const char* title;
    int width;
    const char* hint;
};
// The order is shared: mainLook pairs these with its values by index, and the view names its tiles
// by the same index.
constexpr std::array<TileSpec, 4> kTiles{{
    {"отклик, мс", 74,
     "Время до первого ответа через канал. У каналов на TCP оно всегда выше, чем на UDP: там на каждую "
     "проверку заново устанавливается защищённое соединение."},
    {"приём, Мбит/с", 86, "Скорость входящего трафика прямо сейчас"},
    {"отдача, Мбит/с", 86, "Скорость исходящего трафика прямо сейчас"},
    {"пик, Мбит/с", 78, "Лучшая скорость с момента подключения. Сбрасывается при смене сервера."},
}};

}  // namespace

// Channel 0 is a valid choice, so the test is >= 0 and not a test for non-zero.
int64_t target(const Status& s, int64_t selected) { return selected >= 0 ? selected : s.active; }

// Running on channel 1 with row 2 clicked counts as not on, so a press switches to 2 instead of
// disconnecting.
bool isOn(const Status& s, int64_t selected) { return s.running && target(s, selected) == s.active; }

std::string vpnWarning(const std::vector<std::string>& names) {
    std::string out = mainTexts::kVPNWarningHead;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += names[i];
    }
    return out + mainTexts::kVPNWarningTail;
}

std::string rate(int64_t bps) {
    if (bps < 1000) return "0";
    double mbps = static_cast<double>(bps) / 1e6;
    // The step is chosen before rounding: 1234567 gives "1.2" and 45678901 gives "46", but 999999
    // gives "1.00" and 9999999 gives "10.0".
    if (bps <= 999999) return fixed(mbps, 2);
    if (bps <= 9999999) return fixed(mbps, 1);
    return fixed(mbps, 0);
}

std::string remembered(int64_t bps) {
    if (bps < 1000) return "";
    // 640000 gives 640 in the smaller unit; 999999 still belongs here and rounds to 1000.
    if (bps <= 999999) return "до " + fixed(static_cast<double>(bps) / 1e3, 0) + " Кбит/с";
    return "до " + fixed(static_cast<double>(bps) / 1e6, 0) + " Мбит/с";
}

PowerLook PowerFlags::look() const {
    // Tested first because mainLook can set stalled while on is false, when another row is
    // selected. tooltip keeps the same order and must change together with this.
    if (stalled) return PowerLook::stalled;
    if (!on) return PowerLook::off;
    if (verified) return PowerLook::connected;
    return PowerLook::checking;
}

Rgb PowerFlags::tint() const {
    switch (look()) {
        case PowerLook::stalled: return {0.85, 0.60, 0.15};
        case PowerLook::off: return {0.62, 0.62, 0.62};
        case PowerLook::connected: return {0.20, 0.72, 0.36};
        case PowerLook::checking: break;
    }
    return {0.55, 0.62, 0.70};
}

const char* PowerFlags::tooltip() const {
    if (stalled) return mainTexts::kTipStalled;
    if (!on) return mainTexts::kTipConnect;
    if (verified) return mainTexts::kTipDisconnect;
    return mainTexts::kTipChecking;
}

PowerPress powerPress(const Status& s, int64_t selected) {
    if (isOn(s, selected)) return {true, 0};
    return {false, target(s, selected)};
}

RowDot rowDot(bool active, bool live, bool waiting) {
    // mainLook gives all rows the same live and waiting, so active has to be tested first or idle
    // rows would light up too.
    if (!active) return RowDot::faint;
    if (live) return RowDot::live;
    if (waiting) return RowDot::waiting;
    return RowDot::trouble;
}

RowFill rowFill(bool selected, bool hover) {
    if (selected) return RowFill::selected;
    return hover ? RowFill::hover : RowFill::none;
}

bool doubleClickConnects(const MainInputs& in, int64_t row) {
    if (in.busy || !in.status.helper) return false;
    // Only the channel already running is refused; once the tunnel is stopped, the same row
    // connects again.
    return !(in.status.running && row == in.status.active);
}

MainLook mainLook(const MainInputs& in, const MainViewState& st) {
    const Status& s = in.status;
    MainLook l;
    bool on = isOn(s, st.selected);
    int64_t tgt = target(s, st.selected);

    l.vpnIcon = !in.parallelVPNs.empty();
    l.vpnWarning = vpnWarning(in.parallelVPNs);
    l.popoverOpen = l.vpnIcon && st.showVPNWarning;
    l.launchAtLoginChecked = in.launchAtLogin;
    l.autoconnectChecked = s.autoconnect;
    l.autoUpdateChecked = in.autoUpdate;
    l.exportText = in.exporting ? mainTexts::kExporting : mainTexts::kExport;
    l.exportEnabled = !in.exporting;

    l.updateBanner = in.updateAvailable;
    // A missing helper counts as busy, which makes the button refuse clicks. The fields are filled
    // by position: on, verified, stalled, busy.
    l.power = PowerFlags{on, s.verified, s.running && !s.primary, in.busy || !s.helper};
    l.checkLine = on && !s.verified && s.primary;

    l.channelList = s.allow_server_selection.value_or(false);
    if (l.channelList) {
        bool live = s.running && s.verified && s.primary;
        for (size_t i = 0; i < std::min(s.channels.size(), kMaxChannelRows); ++i) {
            auto idx = static_cast<int64_t>(i);
            // While stopped no row is active, yet the target stays selected.
            l.rows.push_back({s.channels[i], idx == s.active && s.running, idx == tgt, live, s.message.empty()});
        }
    }

    l.protectionNotice = s.protection_armed && !s.running;
    l.openInternetEnabled = !in.busy;

    // A latency or peak of zero shows as a dash, while the current speeds show "0".
    std::array<std::string, 4> values{
        s.latency_ms >= 1 ? std::to_string(s.latency_ms) : mainTexts::kNoValue,
        rate(s.down_bps),
        rate(s.up_bps),
        s.peak_bps >= 1 ? rate(s.peak_bps) : mainTexts::kNoValue,
    };
    for (size_t i = 0; i < kTiles.size(); ++i)
        l.tiles[i] = TileLook{kTiles[i].title, values[i], kTiles[i].width, kTiles[i].hint};

    l.bypassWarning = s.running && !s.primary;
    l.message = s.message;

    // Tested before the missing helper, so an outdated one gets the update banner even when
    // s.helper is false. Updating also waits for the tunnel to stop. When neither branch applies,
    // the defaults leave no banner.
    if (s.helper_outdated || (s.helper && s.center_routing == false)) {
        l.helperBanner = HelperBanner::update;
        l.helperButtonEnabled = !in.busy && !s.running;
    } else if (!s.helper) {
        l.helperBanner = in.helperChecking ? HelperBanner::checking : HelperBanner::install;
        l.helperButtonEnabled = !in.helperChecking && !in.busy;
    }
    return l;
}

}  // namespace velor::app
