// The main window over the real model, which talks to the scripted fake
// control socket: what a click, a double click and a press put on the wire,
// the toggles that follow the model, the export item during an export, the
// popover under a real parallel-VPN scan and a tile under a huge value.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QTest>
#include <QToolButton>

#include <functional>
#include <mutex>

#include "app/model/app_updates.h"
#include "app/views/channel_row.h"
#include "app/views/core_source.h"
#include "app/views/main_view.h"
#include "app/views/metric.h"
#include "app/views/power_button.h"
#include "app/views/toolbar.h"
#include "tests/model/model_fixture.h"

namespace velor::test {
namespace {

using std::chrono::milliseconds;

// Three channels to pick from, the system service there.
std::string status(const std::string& extra = "{}") {
    // The base body is parsed into an object so that a test can change single keys of it. For
    // example status(R"({"helper": false})") keeps the three channels and replaces only helper.
    nlohmann::json j = nlohmann::json::parse(
        statusBody(false, true, false,
                   R"({"channels": ["Амстердам", "Франкфурт", "Хельсинки"], "allow_server_selection": true})"));
    // update() works on top-level keys: one given in extra replaces the whole old value, and a new
    // one is added.
    j.update(nlohmann::json::parse(extra));
    return j.dump();
}
// The active channel counts from 0, so 2 is the third name of status(), and row 2 is the running
// row in the tests below.
const std::string kRunningOn2 = R"({"running": true, "active": 2, "verified": true, "primary": true})";

// What the scan tool prints; changed by the test while the model scans.
struct ScanOutput {
    // Guards text: the tool callback reads it under this lock and setScan() replaces it under the
    // same one.
    std::mutex mu;
    std::string text = "Available network connection services in the current set (*=enabled):\n";
};

// The fixture puts a CoreSource and a MainView on top of the model that ModelTest runs. The tests
// act on the window and then look at what the transport recorded or at what the view shows.
class CoreView : public ModelTest {
protected:
    CoreView() {
        // The callback captures its own shared pointer and not the fixture. It is kept in the
        // base's ports, which outlive the members of this class, so the scan text has to live as
        // long as the callback does.
        ports.runTool = [scan = scan](const platform::ToolRun& run) -> Result<platform::ToolOutput> {
            // Only the scan tool is expected here; a run of any other one is answered with an
            // error that names its path.
            if (run.path != "/usr/sbin/scutil") return fail("unexpected tool " + run.path);
            std::lock_guard lk(scan->mu);
            return platform::ToolOutput{0, 0, scan->text, ""};
        };
    }
    ~CoreView() override {
        // An open popup is closed while its window still exists. Then the view goes before the
        // source it was built on, and both go before the model, which belongs to the base class
        // and is destroyed after this body.
        if (QWidget* p = QApplication::activePopupWidget()) p->close();
        view.reset();
        source.reset();
    }

    // The running model with this status, and its window on screen.
    void open(const std::string& statusJSON) {
        // The answer is scripted before the launch, so the first poll already gets it. The window
        // is built only once the model holds that status, so a test starts from a settled state
        // and not from the empty one.
        answer("GET /status", 200, statusJSON);
        auto want = app::decodeStatus(statusJSON);
        ASSERT_TRUE(want) << statusJSON;
        core().launch();
        ASSERT_TRUE(pumpUntil([&] { return core().status() == *want; })) << statusJSON;
        source = std::make_unique<app::CoreSource>(core());
        view = std::make_unique<app::MainView>(*source);
        view->show();
        // The clicks go through the native window, so it has to be on screen before a test sends
        // one.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    // The next polls answer this status; waits until the model holds it.
    void moveTo(const std::string& statusJSON) {
        answer("GET /status", 200, statusJSON);
        auto want = app::decodeStatus(statusJSON);
        ASSERT_TRUE(want);
        ASSERT_TRUE(pumpUntil([&] { return core().status() == *want; }));
    }
    // Closes the window and starts over with a fresh model.
    void reopen() {
        // The order is that of the dependencies: view, source, then the model's shutdown, and only
        // then a new model. The loops over cases call this after each case, so that no status,
        // selection or pending request reaches the next one.
        view.reset();
        source.reset();
        core().shutdown();
        makeCore();
    }
    void setScan(const std::string& services) {
        std::lock_guard lk(scan->mu);
        // The header line is put in front here, so callers pass just the service lines, each with
        // its own line break.
        scan->text = "Available network connection services in the current set (*=enabled):\n" + services;
    }

    // The targets sent so far other than the polls, in order.
    std::vector<std::string> actions() const {
        std::vector<std::string> out;
        for (const auto& s : transport->sent()) {
            const std::string& p = s.request.path;
            // Polls come at their own pace, so their number differs from run to run and would
            // spoil an exact comparison. The match is on the whole path: /updates/prepare?manual=1
            // is still listed.
            if (p == "/status" || p == "/account/status" || p == "/updates/status") continue;
            out.push_back(s.request.method + " " + p);
        }
        return out;
    }

    // Mouse events are sent to the window, not to the widget, so points are given in the view's
    // coordinates. Qt then finds the widget under the point, as it does for a real mouse.
    QPoint inView(QWidget* w, QPoint at) const { return w->mapTo(view.get(), at); }
    void click(QWidget* w, QPoint at) { QTest::mouseClick(view->windowHandle(), Qt::LeftButton, {}, inView(w, at)); }
    void clickRow(int i) { click(view->rows().at(static_cast<size_t>(i)), {30, 8}); }
    // A double click also counts as two clicks for the row, which is why the tests expect the
    // cancel route twice.
    void doubleClickRow(int i) {
        QTest::mouseDClick(view->windowHandle(), Qt::LeftButton, {}, inView(view->rows().at(static_cast<size_t>(i)), {30, 8}));
    }
    // The offset is added to (50, 50). An offset of {44, 44} lands on (94, 94), about 62 away from
    // there, since a diagonal reaches farther than either of its parts.
    void pressPower(QPoint offset = {}) { click(view->powerButton(), QPoint(50, 50) + offset); }
    // Gives null when no action has this object name, so the tests assert the result before using
    // it.
    QAction* item(const char* name) const { return view->findChild<QAction*>(QString::fromLatin1(name)); }

    std::shared_ptr<ScanOutput> scan = std::make_shared<ScanOutput>();
    // Declared before the view, so that the view is destroyed first even without the explicit
    // resets.
    std::unique_ptr<app::CoreSource> source;
    std::unique_ptr<app::MainView> view;
};

using Targets = std::vector<std::string>;

TEST_F(CoreView, AClickSendsTheCancelRouteAndADoubleClickSendsItTwiceThenTheConnect) {
    open(status(kRunningOn2));
    answer("POST /connect?i=1", 200, "ok");
    clickRow(0);
    // The list is read without pumping events first: the click itself has to hand the request
    // over.
    EXPECT_EQ(actions(), Targets{"POST /autoconnect/cancel"});
    // The status still says that channel 2 is running, yet the power button no longer shows on
    // once another row is picked.
    EXPECT_FALSE(view->shown().power.on);

    // Forgets the first click, so the next list holds the double click's requests alone.
    transport->clear();
    doubleClickRow(1);
    EXPECT_EQ(actions(), (Targets{"POST /autoconnect/cancel", "POST /autoconnect/cancel", "POST /connect?i=1"}));
    // All three reach the user helper.
    EXPECT_TRUE(pumpUntil([&] {
        size_t n = 0;
        // rfind with position 0 tests for a prefix. The space after the target ends it, so that
        // i=1 doesn't match i=10.
        for (const auto& r : fake->requests()) n += r.bytes.rfind("POST /connect?i=1 ", 0) == 0;
        return n == 1;
    }));
}

TEST_F(CoreView, DoubleClicksThatSendNoConnect) {
    struct Case {
        const char* name;
        std::string status;
        int row;
        bool busy;  // a connection request is in flight first
    };
    // In each case the two clicks still send their cancels; only the connect is held back.
    const std::vector<Case> cases = {
        {"busy", status(), 1, true},
        {"no helper", status(R"({"helper": false})"), 1, false},
        {"the running row", status(kRunningOn2), 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.status);
        if (c.busy) {
            // The reply takes three seconds, so the request for channel 0 is still pending when
            // the double click on row 1 comes.
            answer("POST /connect?i=0", {FakeStep::replying(httpReply(200, "ok")).after(milliseconds(3000))});
            core().connect(0);
            ASSERT_TRUE(pumpUntil([&] { return view->shown().power.busy; }));
        }
        // Also drops the connect request made for the busy case, which would otherwise stand first
        // in the list.
        transport->clear();
        doubleClickRow(c.row);
        EXPECT_EQ(actions(), (Targets{"POST /autoconnect/cancel", "POST /autoconnect/cancel"}));
        reopen();
    }
}

TEST_F(CoreView, WhatAPowerPressSends) {
    struct Case {
        const char* name;
        std::string status;
        QPoint offset;
        Targets sent;
    };
    // The connected and the checking case differ only in verified: the same press sends a stop
    // when it is true and nothing when it is false.
    const std::vector<Case> cases = {
        {"stopped: connect the active channel", status(R"({"active": 1})"), {}, {"POST /connect?i=1"}},
        {"connected: disconnect", status(kRunningOn2), {}, {"POST /stop"}},
        {"outside the circle", status(), {44, 44}, {}},
        {"checking", status(R"({"running": true, "active": 2, "verified": false, "primary": true})"), {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.status);
        transport->clear();
        pressPower(c.offset);
        // Checked at once for the empty lists too. That is enough, because the cases that do send
        // something show it at the same moment.
        EXPECT_EQ(actions(), c.sent);
        reopen();
    }
}

TEST_F(CoreView, AutoconnectToggleStaysPutUntilTheStatusMoves) {
    open(status());
    QAction* a = item("autoconnectItem");
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->isChecked());

    // A refused request leaves the mark and shows the alert.
    answer("POST /autoconnect?on=1", 500, "нет связи");
    a->trigger();
    // A checkable QAction flips its own mark when triggered, so an unchecked item here means the
    // view has set it back to the model's value. It is looked at both before and after the reply.
    EXPECT_FALSE(a->isChecked());
    ASSERT_TRUE(pumpUntil([&] { return !alerts->shown.empty(); }));
    EXPECT_FALSE(a->isChecked());

    // An accepted one too, until a status says autoconnect is on.
    answer("POST /autoconnect?on=1", 200, "ok");
    a->trigger();
    // Two, because the refused request counts as well.
    EXPECT_EQ(transport->sent("POST", "/autoconnect?on=1").size(), 2u);
    EXPECT_FALSE(a->isChecked());
    moveTo(status(R"({"autoconnect": true})"));
    EXPECT_TRUE(a->isChecked());
}

TEST_F(CoreView, LaunchAtLoginToggleFollowsTheLoginItem) {
    // The system asks the user to approve it first: the item stays off.
    loginItem->afterRegister = app::LoginItemStatus::requiresApproval;
    open(status());
    QAction* a = item("launchAtLoginItem");
    ASSERT_TRUE(a);
    a->trigger();
    // One call, asking for on. The mark follows the state the login item reports afterwards, not
    // what was asked for.
    EXPECT_EQ(loginItem->calls, std::vector<bool>{true});
    EXPECT_FALSE(a->isChecked());

    loginItem->afterRegister = app::LoginItemStatus::enabled;
    a->trigger();
    EXPECT_TRUE(a->isChecked());
}

TEST_F(CoreView, AutomaticUpdatesToggleFollowsTheDecodedReply) {
    open(status());
    QAction* a = item("autoUpdateItem");
    ASSERT_TRUE(a);
    answer("POST /updates/preferences", 500, "");
    a->trigger();
    ASSERT_TRUE(pumpUntil([&] { return !alerts->shown.empty(); }));
    EXPECT_EQ(alerts->shown.back().message, app::texts::kPreferenceFailed);
    EXPECT_FALSE(a->isChecked());

    // The second argument is the automatic updates flag. The mark moves only once this reply has
    // been decoded into the controller's state, so it is still off right after the trigger.
    answer("POST /updates/preferences", 200, updateBody(0, true));
    a->trigger();
    EXPECT_FALSE(a->isChecked());
    ASSERT_TRUE(pumpUntil([&] { return core().updates().state().auto_update; }));
    EXPECT_TRUE(a->isChecked());
}

TEST_F(CoreView, TheUpdateBannerFollowsTheController) {
    // The bundle is build 100.
    answer("GET /updates/status", 200, updateBody(130));
    open(status());
    auto* banner = view->findChild<QWidget*>(QStringLiteral("updateBanner"));
    auto* button = view->findChild<QAbstractButton*>(QStringLiteral("updateBannerButton"));
    ASSERT_TRUE(banner && button);
    ASSERT_TRUE(pumpUntil([&] { return banner->isVisible(); }));
    EXPECT_TRUE(button->isEnabled());

    // A press while the check is being prepared does nothing more.
    answer("POST /updates/prepare?manual=1", {FakeStep::replying(httpReply(200, R"({"decision":"paused",)"
                                                                                 R"("capability":")" +
                                                                                 std::string(64, 'c') +
                                                                                 R"(","feed_url":"http://127.0.0.1:40483/appcast.xml"})"))
                                                  .after(milliseconds(800))});
    // Both clicks fall within the 800 ms the reply takes, so the second one has to be ignored: one
    // request and one alert come out.
    button->click();
    button->click();
    ASSERT_TRUE(pumpUntil([&] { return !alerts->shown.empty(); }));
    EXPECT_EQ(actions(), Targets{"POST /updates/prepare?manual=1"});
    EXPECT_EQ(alerts->shown.size(), 1u);

    // An installation disables the button from the next redraw on.
    app::framework::UpdateItem installing;
    installing.version = "130";
    core().updates().willInstall(installing);
    EXPECT_TRUE(pumpUntil([&] { return !button->isEnabled(); }));
    EXPECT_TRUE(banner->isVisible());

    // Nothing newer than the own build: the banner goes.
    answer("GET /updates/status", 200, updateBody(100));
    EXPECT_TRUE(pumpUntil([&] { return !banner->isVisible(); }));
}

TEST_F(CoreView, TheExportItemIsDisabledDuringAnExport) {
    panels->saveAnswer = "/tmp/velor-logs.zip";
    answer("POST /export?to=/tmp/velor-logs.zip",
           {FakeStep::replying(httpReply(200, R"({"path": "/tmp/velor-logs.zip"})")).after(milliseconds(1500))});
    open(status());
    QAction* exportItem = item("exportLogsItem");
    QAction* clearItem = item("clearLogsItem");
    ASSERT_TRUE(exportItem && clearItem);
    exportItem->trigger();
    // True straight after the trigger, without waiting for the server. The delayed reply leaves
    // 1.5 seconds to look at the menu in this state.
    ASSERT_TRUE(core().exporting());
    EXPECT_FALSE(exportItem->isEnabled());
    EXPECT_EQ(exportItem->text(), "Выгружаю…");
    EXPECT_TRUE(clearItem->isEnabled());
    ASSERT_TRUE(pumpUntil([&] { return !core().exporting(); }));
    EXPECT_TRUE(exportItem->isEnabled());
    EXPECT_EQ(exportItem->text(), "Экспорт…");
    EXPECT_EQ(transport->sent("POST", "/export?to=/tmp/velor-logs.zip").size(), 1u);
}

TEST_F(CoreView, ThePopoverClosesWhenTheScanFindsNoOtherVPN) {
    setScan("* (Connected)      A1B2 VPN (org.example.corp) \"Corp VPN\"   [VPN/org.example.corp]\n");
    open(status());
    QToolButton* icon = view->toolbar()->warningButton();
    app::VPNPopover* popover = view->toolbar()->popover();
    ASSERT_TRUE(pumpUntil([&] { return icon->isVisible(); }));
    click(icon, {14, 14});
    ASSERT_TRUE(popover->isVisible());
    EXPECT_TRUE(popover->text().contains("Corp VPN"));

    // The same service, now disconnected: it stays in the tool's list but no longer counts as a
    // running VPN.
    setScan("  (Disconnected)   A1B2 VPN (org.example.corp) \"Corp VPN\"   [VPN/org.example.corp]\n");
    ASSERT_TRUE(pumpUntil([&] { return !icon->isVisible(); }));
    EXPECT_FALSE(popover->isVisible());
    EXPECT_FALSE(view->viewState().showVPNWarning);
}

TEST_F(CoreView, ATileKeepsItsWidthWithAHugeValue) {
    open(status(R"({"running": true, "active": 0, "verified": true, "primary": true,
                   "latency_ms": 9223372036854775807, "down_bps": 9223372036854775807})"));
    auto* latency = view->findChild<app::Metric*>("latencyTile");
    auto* down = view->findChild<app::Metric*>("downTile");
    ASSERT_TRUE(latency && down);
    // The largest 64-bit signed number, 19 digits long, is shown whole, and the tile still may not
    // grow to make room for it.
    EXPECT_EQ(latency->value(), "9223372036854775807");
    EXPECT_EQ(latency->width(), 74);
    EXPECT_EQ(down->width(), 86);
    EXPECT_EQ(view->width(), app::MainView::kWidth);
}

}  // namespace
}  // namespace velor::test
