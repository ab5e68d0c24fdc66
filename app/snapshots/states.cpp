// The states the snapshot tool writes, in order. One line each.
#include "app/snapshots/snapshots.h"

namespace velor::app {
namespace {

// Running on channel i, verified and holding the default route, with traffic.
void connected(MainScene& s, int64_t i = 1) {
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
    connected(s);
    s.in.status.verified = false;
    s.in.status.latency_ms = 0;
}

const char* const kLongMessage =
    "Не удалось подключиться к каналу «Франкфурт»: узел не ответил за 20 секунд, повторная попытка через "
    "5 секунд; если ошибка повторится, выберите другой канал или проверьте сеть <b>Wi-Fi</b>";

}  // namespace

const std::vector<Snapshot>& allSnapshots() {
    static const std::vector<Snapshot> states = {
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
        mainState("update-banner",
                  [](MainScene& s) { s.in.updateAvailable = true; s.in.updateTitle = "Доступно обновление"; }),
    };
    return states;
}

}  // namespace velor::app
