// The main window's rules as plain functions of plain inputs: which elements
// show, their texts, which controls take clicks, the tile values, the power
// button's and the rows' flags, and what a press does. The widgets
// (main_view.h) only apply what these return, so the rules are tested here
// without a window. No Qt in this header.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/client/status.h"
#include "app/model/client_update_state.h"

namespace velor::app {

// Every text the main window shows of its own.
namespace mainTexts {
inline constexpr const char* kCheckingLink = "Проверяю связь…";
inline constexpr const char* kProtectionClosed = "Интернет закрыт строгой защитой.";
inline constexpr const char* kOpenInternet = "Открыть интернет";
inline constexpr const char* kBypass = "Трафик идёт мимо: маршрут занял другой туннель";
inline constexpr const char* kHelperOutdated = "Нужно обновить помощник";
inline constexpr const char* kUpdateHelper = "Обновить";
inline constexpr const char* kCheckingHelper = "Проверяю помощника…";
inline constexpr const char* kHelperNeeded = "Нужен помощник, один раз с паролем администратора";
inline constexpr const char* kInstallHelper = "Установить";
inline constexpr const char* kRowTip = "Двойной щелчок — подключиться";
inline constexpr const char* kVPNWarningHead = "Одновременно подключён другой VPN: ";
inline constexpr const char* kVPNWarningTail = ". Он может влиять на соединение и внешний IP.";
inline constexpr const char* kNoValue = "—";  // U+2014

inline constexpr const char* kTipStalled = "Канал поднят, но трафик идёт мимо";
inline constexpr const char* kTipConnect = "Подключить";
inline constexpr const char* kTipDisconnect = "Отключить";
inline constexpr const char* kTipChecking = "Проверяю связь";

inline constexpr const char* kSettings = "Настройки";
inline constexpr const char* kLaunchAtLogin = "Запускать при входе в систему";
inline constexpr const char* kAutoconnect = "Подключаться при запуске";
inline constexpr const char* kAccount = "Учётная запись…";
inline constexpr const char* kCheckUpdates = "Проверить обновления";
inline constexpr const char* kAutoUpdate = "Обновлять автоматически";
inline constexpr const char* kLogs = "Логи";
inline constexpr const char* kExport = "Экспорт…";
inline constexpr const char* kExporting = "Выгружаю…";
inline constexpr const char* kClear = "Очистить…";
}  // namespace mainTexts

// The most channel rows the list lays out: the provider's profile holds at
// most this many channels, and a status from outside must not make the
// window build rows without end.
inline constexpr size_t kMaxChannelRows = 128;

// What the main window reads of the application model and its update
// controller, copied at one moment.
struct MainInputs {
    Status status;                          // the user helper's last status
    bool busy = false;                      // a connection action is in flight
    bool helperChecking = true;             // whether the system service is there is not yet settled
    std::vector<std::string> parallelVPNs;  // other VPN services connected now
    bool launchAtLogin = false;
    bool exporting = false;                 // a log export is in flight
    // The account, for the subscription badge.
    bool signedIn = false;
    bool subscriptionActive = false;
    std::optional<int64_t> endsAt;
    // The update controller: its state, whether that offers a build newer
    // than the application's own, and whether an update installs.
    ClientUpdateState update;
    bool updateAvailable = false;
    bool updateInstalling = false;
    bool autoUpdate = false;
    bool operator==(const MainInputs&) const = default;
};

// The main window's own state.
struct MainViewState {
    int64_t selected = -1;        // the row last clicked; -1: none; never reset
    bool showVPNWarning = false;  // the parallel-VPN popover is open
    bool operator==(const MainViewState&) const = default;
};

// The channel the power button connects to: the clicked row, else the active one.
int64_t target(const Status& s, int64_t selected);
// The tunnel runs on the target.
bool isOn(const Status& s, int64_t selected);
std::string vpnWarning(const std::vector<std::string>& names);

// A speed in bits per second as the number of Mbit/s, with a point whatever
// the locale: "0" below 1000, then two, one or no decimals.
std::string rate(int64_t bps);
// A remembered best speed with its unit; empty below 1000 bit/s.
std::string remembered(int64_t bps);

// --- power button ---

enum class PowerLook { off, checking, connected, stalled };

struct Rgb {
    double r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

struct PowerFlags {
    bool on = false;
    bool verified = false;
    bool stalled = false;
    bool busy = false;

    // The connection is being checked: the spinner turns and clicks are refused.
    bool checking() const { return on && !verified && !stalled; }
    bool enabled() const { return !busy && !checking(); }
    // The pointer's hover shows only on a button that takes clicks.
    bool hoverShown(bool pointerInside) const { return pointerInside && enabled(); }
    PowerLook look() const;
    Rgb tint() const;
    const char* tooltip() const;
    bool operator==(const PowerFlags&) const = default;
};

// What a press of the power button does, judged at the moment of the press.
struct PowerPress {
    bool disconnect = false;  // else connect
    int64_t index = 0;        // the channel to connect
    bool operator==(const PowerPress&) const = default;
};
PowerPress powerPress(const Status& s, int64_t selected);

// --- channel rows ---

struct RowLook {
    std::string name;
    bool active = false;    // the running channel
    bool selected = false;  // the target
    bool live = false;      // running, verified and primary
    bool waiting = false;   // the status has no message
    bool operator==(const RowLook&) const = default;
};

enum class RowDot { faint, live, waiting, trouble };  // secondary 0.25, green, secondary 0.6, orange
RowDot rowDot(bool active, bool live, bool waiting);
enum class RowFill { none, hover, selected };  // transparent, primary 0.06, accent 0.18
RowFill rowFill(bool selected, bool hover);

// Whether a double click on row i connects (its click has selected it already).
bool doubleClickConnects(const MainInputs& in, int64_t row);

// --- the whole window ---

struct TileLook {
    const char* title = "";
    std::string value;
    int width = 0;
    const char* hint = "";
    bool operator==(const TileLook&) const = default;
};

enum class HelperBanner { none, update, checking, install };

struct MainLook {
    // toolbar
    bool vpnIcon = false;
    std::string vpnWarning;
    bool popoverOpen = false;
    bool launchAtLoginChecked = false;
    bool autoconnectChecked = false;
    bool autoUpdateChecked = false;
    const char* exportText = mainTexts::kExport;
    bool exportEnabled = true;
    // elements of the stack, top to bottom
    bool updateBanner = false;
    PowerFlags power;
    bool checkLine = false;  // visible; it keeps its space either way
    bool channelList = false;
    std::vector<RowLook> rows;  // the first kMaxChannelRows channels
    bool protectionNotice = false;
    bool openInternetEnabled = false;
    std::array<TileLook, 4> tiles;
    bool bypassWarning = false;
    std::string message;  // shown when not empty
    HelperBanner helperBanner = HelperBanner::none;
    bool helperButtonEnabled = false;  // the update or install button
};

MainLook mainLook(const MainInputs& in, const MainViewState& st);

}  // namespace velor::app
