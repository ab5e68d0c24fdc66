// The main window's rules, without widgets.
#include <gtest/gtest.h>

#include <functional>

#include "app/views/main_view_model.h"
#include "tests/views/inputs.h"

namespace velor::app {
namespace {

using testing_inputs::runningOn;
using testing_inputs::stopped;

// --- which elements show ---

struct Elements {
    // Everything defaults to hidden, so a case below names just the elements it expects. One that
    // shows up unasked makes the comparison fail as surely as one that is missing.
    bool updateBanner = false;
    bool checkLine = false;
    bool channelList = false;
    bool protectionNotice = false;
    bool bypassWarning = false;
    bool message = false;
    // One enum value rather than several flags: checking, install and update exclude each other,
    // so a case can expect at most one helper banner.
    HelperBanner helperBanner = HelperBanner::none;
    // The defaulted comparison covers a new field by itself. elementsOf and PrintTo do not, and
    // must be extended by hand together with the struct.
    bool operator==(const Elements&) const = default;
};

// gtest finds this through the namespace of Elements when an expectation fails. The enum goes out
// as its number, since a scoped enum has no stream output of its own.
void PrintTo(const Elements& e, std::ostream* os) {
    *os << "{update " << e.updateBanner << ", check " << e.checkLine << ", list " << e.channelList << ", protection "
        << e.protectionNotice << ", bypass " << e.bypassWarning << ", message " << e.message << ", banner "
        << static_cast<int>(e.helperBanner) << "}";
}

// Reduces the full look to what is visible. The initializer is positional, so its order must match
// the fields of Elements; swapping two of the bools would still compile. The message counts as
// shown when it is not empty, and its wording is not compared.
Elements elementsOf(const MainLook& l) {
    return {l.updateBanner,  l.checkLine,       l.channelList, l.protectionNotice,
            l.bypassWarning, !l.message.empty(), l.helperBanner};
}

struct ElementCase {
    const char* name;
    // A function, so the inputs can be built with statements inside the table and each call starts
    // from fresh ones.
    std::function<MainInputs()> inputs;
    // The index of the picked row, or -1 when the user has picked none and the active channel is
    // the target.
    int64_t selected;
    Elements shown;
};

// Each case compares the whole set of elements, so it also proves what stays hidden. Most cases
// start from stopped() or runningOn() and change one field, which makes that field the cause of
// the difference.
TEST(MainViewModel, ElementsShownPerState) {
    const std::vector<ElementCase> cases = {
        {"first start, checking the helper", [] { return MainInputs{}; }, -1, {.helperBanner = HelperBanner::checking}},
        {"first start, check over",
         [] {
             MainInputs in;
             // Default inputs have the check still under way, as the case above shows. Ending it
             // turns the same absent helper from the checking banner to the install banner.
             in.helperChecking = false;
             return in;
         },
         -1,
         {.helperBanner = HelperBanner::install}},
        {"outdated helper while it is absent shows only the update banner",
         [] {
             MainInputs in;
             // helperChecking keeps its default here, so two banners could apply. The outdated
             // flag outranks the check.
             in.status.helper_outdated = true;
             return in;
         },
         -1,
         {.helperBanner = HelperBanner::update}},
        {"helper without provider routing needs an update",
         [] {
             MainInputs in = stopped();
             // Only a reported false asks for an update. The next two cases show that a value left
             // out and a true one are both accepted.
             in.status.center_routing = false;
             return in;
         },
         -1,
         {.channelList = true, .helperBanner = HelperBanner::update}},
        {"helper with routing not reported needs nothing", [] { return stopped(); }, -1, {.channelList = true}},
        {"helper reporting routing needs nothing",
         [] {
             MainInputs in = stopped();
             in.status.center_routing = true;
             return in;
         },
         -1,
         {.channelList = true}},
        {"server selection absent: no list",
         [] {
             MainInputs in = stopped();
             // Unlike center_routing, an absent value here counts as a refusal: the list needs an
             // explicit true, which stopped() supplies.
             in.status.allow_server_selection.reset();
             return in;
         },
         -1,
         {}},
        {"server selection false: no list",
         [] {
             MainInputs in = stopped();
             in.status.allow_server_selection = false;
             return in;
         },
         -1,
         {}},
        {"checking the link on the target", [] { return runningOn(1, false); }, -1,
         {.checkLine = true, .channelList = true}},
        {"verified: no check line", [] { return runningOn(1); }, -1, {.channelList = true}},
        {"another row picked: no check line", [] { return runningOn(2, false); }, 0, {.channelList = true}},
        {"running without the default route: bypass, no check line", [] { return runningOn(1, false, false); }, -1,
         {.channelList = true, .bypassWarning = true}},
        {"protection armed while stopped",
         [] {
             MainInputs in = stopped();
             // Armed protection is worth a notice only while nothing runs; the next case sets the
             // same flag on a running channel and expects none.
             in.status.protection_armed = true;
             return in;
         },
         -1,
         {.channelList = true, .protectionNotice = true}},
        {"protection armed while running: no notice",
         [] {
             MainInputs in = runningOn(0);
             in.status.protection_armed = true;
             return in;
         },
         -1,
         {.channelList = true}},
        {"helper message",
         [] {
             MainInputs in = stopped();
             in.status.message = "узел не ответил";
             return in;
         },
         -1,
         {.channelList = true, .message = true}},
        {"update available",
         [] {
             MainInputs in = stopped();
             in.updateAvailable = true;
             return in;
         },
         -1,
         {.updateBanner = true, .channelList = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second member of the view state is the request to show the VPN warning. It stays
        // false, as the popover is not among the elements compared.
        EXPECT_EQ(elementsOf(mainLook(c.inputs(), {c.selected, false})), c.shown);
    }
}

// The two buttons follow different rules, hence two expectations per case: the helper button needs
// the window idle and the channel stopped, while opening the internet needs only that it is not
// busy.
struct EnabledCase {
    const char* name;
    std::function<MainInputs()> inputs;
    bool helperButton;
    bool openInternet;
};

TEST(MainViewModel, BannerButtonsAreDisabledWhileBusyOrRunning) {
    // Produces the update banner, with busy and running free to vary. The running case is the one
    // that tells the two buttons apart.
    auto outdated = [](bool busy, bool running) {
        MainInputs in = running ? runningOn(0) : stopped();
        in.status.helper_outdated = true;
        in.busy = busy;
        return in;
    };
    // Produces the install banner: default inputs have no helper, and the check has to be over or
    // the checking banner would stand there instead.
    auto absent = [](bool busy) {
        MainInputs in;
        in.helperChecking = false;
        in.busy = busy;
        return in;
    };
    // The entries capture the two lambdas above by reference, so the table must not outlive this
    // test body.
    const std::vector<EnabledCase> cases = {
        {"update, idle", [&] { return outdated(false, false); }, true, true},
        {"update, busy", [&] { return outdated(true, false); }, false, false},
        {"update, running", [&] { return outdated(false, true); }, false, true},
        {"install, idle", [&] { return absent(false); }, true, true},
        {"install, busy", [&] { return absent(true); }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty view state means no row picked and no popover requested.
        MainLook l = mainLook(c.inputs(), {});
        EXPECT_EQ(l.helperButtonEnabled, c.helperButton);
        EXPECT_EQ(l.openInternetEnabled, c.openInternet);
    }
}

// --- tiles ---

TEST(MainViewModel, Rate) {
    // The precision follows the size: "0" below 1000 bit/s, then two decimals of a megabit, one
    // from 1000000 and none from 10000000. The range is chosen before rounding, so 999999 gives
    // "1.00" and not "1.0", and 9999999 gives "10.0". The exact tie 12.5 goes to the even 12.
    // Negative rates read as zero, and INT64_MAX has to pass without overflow.
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {-5, "0"},         {0, "0"},          {999, "0"},         {1000, "0.00"},       {250000, "0.25"},
        {999999, "1.00"},  {1000000, "1.0"},  {2450000, "2.5"},   {9999999, "10.0"},    {10000000, "10"},
        {18700000, "19"},  {12500000, "12"},  {INT64_MAX, "9223372036855"},
    };
    for (const auto& [bps, text] : cases) EXPECT_EQ(rate(bps), text) << bps;
}

TEST(MainViewModel, Remembered) {
    // Below 1000 bit/s there is nothing worth remembering and the text is empty. The unit is
    // picked before rounding here too: 999999 stays in kilobits and reads 1000, while one bit more
    // switches to 1 megabit. 25400000 rounds to 25.
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {999, ""}, {1000, "до 1 Кбит/с"}, {999999, "до 1000 Кбит/с"}, {1000000, "до 1 Мбит/с"}, {25400000, "до 25 Мбит/с"},
    };
    for (const auto& [bps, text] : cases) EXPECT_EQ(remembered(bps), text) << bps;
}

struct TileCase {
    // In the order of the tiles on screen, which is also the order of the expected texts in
    // values.
    int64_t latency, down, up, peak;
    std::array<std::string, 4> values;
};

TEST(MainViewModel, TileValues) {
    // Zero means something different per tile: latency and peak show a dash for no value yet, the
    // two rates show "0". Negative input is treated like zero. A peak of 500 is a value, so it
    // goes through the rate format and gives "0" instead of the dash.
    const std::vector<TileCase> cases = {
        {0, 0, 0, 0, {"—", "0", "0", "—"}},
        {35, 999, 1000, 500, {"35", "0", "0.00", "0"}},
        {1, 2450000, 312000, 18700000, {"1", "2.5", "0.31", "19"}},
        {-1, -1, -1, -1, {"—", "0", "0", "—"}},
    };
    for (const auto& c : cases) {
        MainInputs in = stopped();
        in.status.latency_ms = c.latency;
        in.status.down_bps = c.down;
        in.status.up_bps = c.up;
        in.status.peak_bps = c.peak;
        MainLook l = mainLook(in, {});
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(l.tiles[i].value, c.values[i]) << "tile " << i;
    }
    // Widths, titles and hints are checked once, on a plain stopped state.
    MainLook l = mainLook(stopped(), {});
    const std::array<int, 4> widths{74, 86, 86, 78};
    const std::array<std::string, 4> titles{"отклик, мс", "приём, Мбит/с", "отдача, Мбит/с", "пик, Мбит/с"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(l.tiles[i].width, widths[i]);
        EXPECT_EQ(l.tiles[i].title, titles[i]);
        // Compares the characters, not the pointers, so an empty hint fails wherever its literal
        // is stored.
        EXPECT_STRNE(l.tiles[i].hint, "");
    }
}

// --- target, on and the power button ---

struct TargetCase {
    bool running;
    // active is the channel the status reports, running or not; selected is the user's pick, with
    // -1 for none.
    int64_t active, selected;
    int64_t target;
    bool on;
    // The first member tells disconnect from connect, the second is the row to connect. A
    // disconnect carries 0 whichever channel is running.
    PowerPress press;
};

TEST(MainViewModel, TargetOnAndWhatAPressDoes) {
    // The pick wins over the active channel, and the button is on only if something runs and the
    // target is that very channel. With 2 running and 0 picked the target is 0, so it is not on
    // and a press connects 0 rather than disconnecting 2.
    const std::vector<TargetCase> cases = {
        {false, 0, -1, 0, false, {false, 0}},  // stopped, nothing picked: connect the active
        {false, 2, -1, 2, false, {false, 2}},
        {true, 2, -1, 2, true, {true, 0}},     // running on the active: disconnect
        {true, 2, 2, 2, true, {true, 0}},      // the running row picked
        {true, 2, 0, 0, false, {false, 0}},    // another row picked: connect it
        {false, 1, 0, 0, false, {false, 0}},
        {true, 1, 7, 7, false, {false, 7}},    // a vanished row is handed on as it is
    };
    for (const auto& c : cases) {
        Status s;
        s.running = c.running;
        s.active = c.active;
        SCOPED_TRACE(testing::Message() << "running " << c.running << " active " << c.active << " selected "
                                        << c.selected);
        // The three functions are asked separately about the same status and pick, because the
        // view relies on them agreeing.
        EXPECT_EQ(target(s, c.selected), c.target);
        EXPECT_EQ(isOn(s, c.selected), c.on);
        EXPECT_EQ(powerPress(s, c.selected), c.press);
    }
}

struct LookCase {
    // Positional: on, verified, stalled, busy.
    PowerFlags flags;
    PowerLook look;
    Rgb tint;
    bool checking;
    bool enabled;
    const char* tooltip;
};

TEST(MainViewModel, PowerLooks) {
    const Rgb grey{0.62, 0.62, 0.62}, blueGrey{0.55, 0.62, 0.70}, green{0.20, 0.72, 0.36}, amber{0.85, 0.60, 0.15};
    // Stalled is decided first, whatever the other flags say. Then on and verified gives
    // connected, on alone gives checking, and the rest is off, where verified has no effect.
    // Clicks are refused while busy or while checking.
    const std::vector<LookCase> cases = {
        {{false, false, false, false}, PowerLook::off, grey, false, true, "Подключить"},
        {{false, true, false, false}, PowerLook::off, grey, false, true, "Подключить"},
        {{true, false, false, false}, PowerLook::checking, blueGrey, true, false, "Проверяю связь"},
        {{true, true, false, false}, PowerLook::connected, green, false, true, "Отключить"},
        // stalled decides the colour also when off, and a stalled button takes clicks
        {{false, false, true, false}, PowerLook::stalled, amber, false, true, "Канал поднят, но трафик идёт мимо"},
        {{true, false, true, false}, PowerLook::stalled, amber, false, true, "Канал поднят, но трафик идёт мимо"},
        // busy lies over every look: same colour and tooltip, no clicks
        {{true, true, false, true}, PowerLook::connected, green, false, false, "Отключить"},
        {{true, false, false, true}, PowerLook::checking, blueGrey, true, false, "Проверяю связь"},
        {{false, false, true, true}, PowerLook::stalled, amber, false, false, "Канал поднят, но трафик идёт мимо"},
    };
    for (const auto& c : cases) {
        const PowerFlags& f = c.flags;
        SCOPED_TRACE(testing::Message() << "on " << f.on << " verified " << f.verified << " stalled " << f.stalled
                                        << " busy " << f.busy);
        EXPECT_EQ(f.look(), c.look);
        EXPECT_EQ(f.tint(), c.tint);
        EXPECT_EQ(f.checking(), c.checking);
        EXPECT_EQ(f.enabled(), c.enabled);
        EXPECT_STREQ(f.tooltip(), c.tooltip);
        // The hover effect shows only where clicks are taken.
        EXPECT_EQ(f.hoverShown(true), c.enabled);
        EXPECT_FALSE(f.hoverShown(false));
    }
}

// Shows where the flags come from, while PowerLooks above shows what they lead to.
TEST(MainViewModel, PowerFlagsFromTheStatus) {
    struct Case {
        const char* name;
        std::function<MainInputs()> inputs;
        int64_t selected;
        PowerFlags flags;
    };
    // Busy stands for an action in flight as well as for a missing helper. Stalled comes from
    // running without the default route and does not depend on the pick: with row 0 picked while 1
    // runs, on and verified drop to false but stalled stays.
    const std::vector<Case> cases = {
        {"stopped", [] { return stopped(); }, -1, {false, false, false, false}},
        {"no helper is busy",
         [] {
             MainInputs in = stopped();
             in.status.helper = false;
             return in;
         },
         -1,
         {false, false, false, true}},
        {"an action in flight",
         [] {
             MainInputs in = runningOn(1);
             in.busy = true;
             return in;
         },
         -1,
         {true, true, false, true}},
        {"stalled", [] { return runningOn(1, true, false); }, -1, {true, true, true, false}},
        {"stalled, another row picked", [] { return runningOn(1, false, false); }, 0, {false, false, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mainLook(c.inputs(), {c.selected, false}).power, c.flags);
    }
}

// --- channel rows ---

TEST(MainViewModel, RowFlags) {
    // Running on 2, unverified, with a message; row 0 picked.
    MainInputs in = runningOn(2, false);
    // A message ends the waiting, and the unverified link keeps the rows from being live, so the
    // last two flags below are false in all three rows.
    in.status.message = "нет ответа";
    MainLook l = mainLook(in, {0, false});
    // Stops the test here on a wrong count, since the lines below index the rows.
    ASSERT_EQ(l.rows.size(), 3u);
    // After the name come active and selected. The pick moved selected to row 0 while active stays
    // with the running row 2.
    EXPECT_EQ(l.rows[0], (RowLook{"Амстердам", false, true, false, false}));
    EXPECT_EQ(l.rows[1], (RowLook{"Франкфурт", false, false, false, false}));
    EXPECT_EQ(l.rows[2], (RowLook{"Хельсинки", true, false, false, false}));
    // Verified on the route, no message: every row is live and waiting, only the running one active.
    l = mainLook(runningOn(1), {});
    // live and waiting describe the connection as a whole and are the same in each row; active and
    // selected depend on the index. rowDot ignores the first two for a row that is not active.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(l.rows[i].live);
        EXPECT_TRUE(l.rows[i].waiting);
        EXPECT_EQ(l.rows[i].active, i == 1);
        EXPECT_EQ(l.rows[i].selected, i == 1);
    }
    // Stopped: no row is active, the active index is still the target.
    l = mainLook(stopped(), {});
    EXPECT_FALSE(l.rows[0].active);
    EXPECT_TRUE(l.rows[0].selected);
}

TEST(MainViewModel, TheListLaysOutAtMostTheProfilesChannelCount) {
    // The limit itself, one past it, and a count far beyond what a window could lay out.
    for (size_t n : {kMaxChannelRows, kMaxChannelRows + 1, size_t{200000}}) {
        // The running channel is the last one, so past the limit it has no row of its own.
        MainInputs in = runningOn(static_cast<int64_t>(n - 1));
        in.status.channels.assign(n, "узел");
        MainLook l = mainLook(in, {});
        SCOPED_TRACE(n);
        ASSERT_EQ(l.rows.size(), kMaxChannelRows);
        // A running channel beyond the rows still runs: the power button says so.
        EXPECT_TRUE(l.power.on);
        // At the limit the last row is the running channel. One channel more and the running index
        // equals kMaxChannelRows, one past the last row, so no row may pass for it.
        EXPECT_EQ(l.rows.back().active, n == kMaxChannelRows);
    }
}

TEST(MainViewModel, RowDotAndFill) {
    struct DotCase {
        bool active, live, waiting;
        RowDot dot;
    };
    // An inactive row is faint whatever the link does. For the active one live beats waiting, and
    // with neither the dot shows trouble.
    const std::vector<DotCase> dots = {
        {false, true, true, RowDot::faint},   {false, false, false, RowDot::faint},
        {true, true, false, RowDot::live},    {true, true, true, RowDot::live},
        {true, false, true, RowDot::waiting}, {true, false, false, RowDot::trouble},
    };
    for (const auto& d : dots)
        EXPECT_EQ(rowDot(d.active, d.live, d.waiting), d.dot) << d.active << d.live << d.waiting;
    // The arguments are selected and hover; selection wins when both hold.
    EXPECT_EQ(rowFill(true, true), RowFill::selected);
    EXPECT_EQ(rowFill(true, false), RowFill::selected);
    EXPECT_EQ(rowFill(false, true), RowFill::hover);
    EXPECT_EQ(rowFill(false, false), RowFill::none);
}

TEST(MainViewModel, DoubleClickRefusals) {
    struct Case {
        const char* name;
        std::function<MainInputs()> inputs;
        int64_t row;
        bool connects;
    };
    // A double click is judged by the row it hits, not by the current pick. The active row is
    // refused only while it runs: stopped on 0, row 0 connects.
    const std::vector<Case> cases = {
        {"stopped, the active row", [] { return stopped(); }, 0, true},
        {"running, another row", [] { return runningOn(1); }, 2, true},
        {"running, the running row", [] { return runningOn(1); }, 1, false},
        {"busy",
         [] {
             MainInputs in = stopped();
             // Row 1 is not the active one, so being busy is the sole reason for the refusal. The
             // case without a helper uses the same row for the same reason.
             in.busy = true;
             return in;
         },
         1, false},
        {"no helper",
         [] {
             MainInputs in = stopped();
             in.status.helper = false;
             return in;
         },
         1, false},
    };
    for (const auto& c : cases) EXPECT_EQ(doubleClickConnects(c.inputs(), c.row), c.connects) << c.name;
}

// --- toolbar ---

TEST(MainViewModel, Toolbar) {
    MainInputs in = stopped();
    // The view asks for the popover, but with no other VPN the request is overruled.
    MainLook l = mainLook(in, {-1, true});
    EXPECT_FALSE(l.vpnIcon);
    EXPECT_FALSE(l.popoverOpen);  // never open over an empty list

    // Two names, to pin the separator and that they keep their order in the warning.
    in.parallelVPNs = {"Corp", "Дом"};
    l = mainLook(in, {-1, true});
    EXPECT_TRUE(l.vpnIcon);
    EXPECT_TRUE(l.popoverOpen);
    EXPECT_EQ(l.vpnWarning, "Одновременно подключён другой VPN: Corp, Дом. Он может влиять на соединение и внешний IP.");
    // The reverse of the first check: names are there, but nobody asked for the popover.
    EXPECT_FALSE(mainLook(in, {}).popoverOpen);

    in.launchAtLogin = true;
    in.status.autoconnect = true;
    // Set apart from the other two toggles, so a check mark wired to the wrong field would be
    // noticed. Autoconnect comes from the helper's status, the other two from the app's own
    // inputs.
    in.autoUpdate = false;
    l = mainLook(in, {});
    EXPECT_TRUE(l.launchAtLoginChecked);
    EXPECT_TRUE(l.autoconnectChecked);
    EXPECT_FALSE(l.autoUpdateChecked);
    EXPECT_STREQ(l.exportText, "Экспорт…");
    EXPECT_TRUE(l.exportEnabled);
    // The text and the enabled state change together, so an export under way can be seen and not
    // started twice.
    in.exporting = true;
    l = mainLook(in, {});
    EXPECT_STREQ(l.exportText, "Выгружаю…");
    EXPECT_FALSE(l.exportEnabled);
}

}  // namespace
}  // namespace velor::app
