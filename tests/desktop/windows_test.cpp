// The application's windows under a real window manager: the main window
// offers no minimising and no resizing and stays above other windows, every
// alert and panel is transient for the window it belongs to and stacked
// above it, although both windows float, the update windows open above both,
// and the three-dot label's hover follows the real pointer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>
#include <QTest>
#include <QWindow>

#include <algorithm>
#include <cstdlib>

#include "app/delegate.h"
#include "app/platform/bundle.h"
#include "app/quit_signals.h"
#include "app/update_framework/windows/update_windows_qt.h"
#include "app/views/file_dialogs.h"
#include "app/views/message_box.h"
#include "app/views/more_dots.h"
#include "tests/desktop/desktop.h"
#include "tests/model/model_fixture.h"
#include "tests/shell/modal_watch.h"

namespace velor::test {
namespace {

using namespace std::chrono_literals;

std::string hexId(unsigned long id) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx", id);
    return buf;
}

// With VELOR_DESKTOP_PICTURES set, the whole screen as the window manager
// shows it goes into that folder under name, for a person to look at.
void pictureOfScreen(const std::string& name) {
    const char* folder = std::getenv("VELOR_DESKTOP_PICTURES");
    if (!folder || !*folder) return;
    QDir().mkpath(QString::fromUtf8(folder));
    QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromUtf8(folder) + "/" + QString::fromStdString(name) + ".png");
}

std::string windowProperty(QWidget* w, const char* name) { return xprop({"-id", hexId(w->winId()), name}); }

// The client windows from bottom to top, as the window manager stacks them.
std::vector<unsigned long> stacking() { return windowList(xprop({"-root", "_NET_CLIENT_LIST_STACKING"})); }

bool managed(QWidget* w) {
    auto s = stacking();
    return std::find(s.begin(), s.end(), w->winId()) != s.end();
}

// Waits until the manager has taken the window in and framed it.
bool waitManaged(QWidget* w) {
    return pumpUntil([&] { return w->isVisible() && managed(w) && !windowProperty(w, "_NET_WM_ALLOWED_ACTIONS").empty(); },
                     10s);
}

// The window's place in the stacking, from the bottom; -1 for a window not stacked.
int stackedPlace(const std::vector<unsigned long>& s, QWidget* w) {
    auto at = std::find(s.begin(), s.end(), w->winId());
    return at == s.end() ? -1 : static_cast<int>(at - s.begin());
}

class DesktopWindows : public ModelTest {
protected:
    void SetUp() override {
        if (!desktopMissing().empty()) GTEST_SKIP() << desktopMissing();
        bundle = std::make_unique<TestBundle>();
        auto loaded = app::loadBundle(bundle->folder());
        ASSERT_TRUE(loaded) << loaded.error().message;
        ports.bundle = *loaded;
        app::OwnerWindow owner = [this]() -> QWidget* { return delegate ? delegate->frontWindow() : nullptr; };
        ports.alerts = std::make_shared<app::MessageBoxAlerts>(owner);
        ports.panels = std::make_shared<app::FileDialogPanels>(owner);
        options.exitProcess = [] {};
        options.statusItemHost = false;
        options.glyphFile = binDir() + "/velor.bundle/Resources/menubar.svg";
    }
    void TearDown() override {
        if (delegate) delegate->core().shutdown();
        delegate.reset();
        app::removeQuitSignals();
    }

    // Shows the account window; it, once the manager framed it and the main window.
    QWidget* showAccountWindow(app::Delegate& d) {
        d.core().setShowAccount(true);
        if (!pumpUntil([&] { return d.accountWindow() && d.accountWindow()->isVisible(); })) return nullptr;
        QWidget* account = d.accountWindow();
        return waitManaged(d.window()) && waitManaged(account) ? account : nullptr;
    }

    app::Delegate& launch() {
        answer("GET /status", 200, statusBody(false, true));
        delegate = std::make_unique<app::Delegate>(ports, options);
        delegate->launched();
        EXPECT_TRUE(waitManaged(delegate->window()));
        return *delegate;
    }

    std::unique_ptr<TestBundle> bundle;
    app::DelegateOptions options;
    std::unique_ptr<app::Delegate> delegate;
};

TEST_F(DesktopWindows, TheMainWindowFloatsAndCanBeNeitherMinimisedNorResized) {
    auto& d = launch();
    QWidget* w = d.window();
    // Openbox keeps its minimise action on every ordinary window whatever the
    // window declares; what it is told the window takes away: resizing.
    std::string actions = windowProperty(w, "_NET_WM_ALLOWED_ACTIONS");
    EXPECT_NE(actions.find("_NET_WM_ACTION_CLOSE"), std::string::npos) << actions;
    EXPECT_NE(actions.find("_NET_WM_ACTION_MOVE"), std::string::npos) << actions;
    EXPECT_EQ(actions.find("_NET_WM_ACTION_RESIZE"), std::string::npos) << actions;
    EXPECT_EQ(actions.find("_NET_WM_ACTION_MAXIMIZE"), std::string::npos) << actions;
    std::string state = windowProperty(w, "_NET_WM_STATE");
    EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;

    // Minimised through the manager (its button sends the same request),
    // the window is back on the screen at once.
    ASSERT_TRUE(pumpUntil([&] { return windowProperty(w, "WM_STATE").find("Normal") != std::string::npos; }));
    w->windowHandle()->showMinimized();
    pumpFor(300ms);
    ASSERT_TRUE(pumpUntil([&] {
        return windowProperty(w, "WM_STATE").find("Normal") != std::string::npos &&
               windowProperty(w, "_NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") == std::string::npos;
    }, 5s)) << windowProperty(w, "WM_STATE") << windowProperty(w, "_NET_WM_STATE");
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(w->isMinimized());
}

TEST_F(DesktopWindows, AlertsAndPanelsAreStackedAboveTheWindowTheyBelongTo) {
    answer("POST /connect", 500, "сбой");
    auto& d = launch();
    QWidget* main = d.window();
    QWidget* account = showAccountWindow(d);
    ASSERT_TRUE(account);

    auto failedConnect = [&] { d.core().connect(0); };
    auto exportLogs = [&] { d.core().exportLogs(); };
    auto importList = [&] { d.core().importBootstrap([](std::optional<std::string>) {}); };
    struct Case {
        const char* what;
        QWidget* front;
        std::function<void()> open;
        const char* picture;
    };
    const Case cases[] = {
        {"alert after a failed action", main, failedConnect, "desktop-alert-over-main-window"},
        {"log export save panel", main, exportLogs, "desktop-export-panel"},
        {"server list folder panel", account, importList, "desktop-import-folder-panel"},
        {"alert over the account window", account, failedConnect, "desktop-alert-over-account-window"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.front == main) d.showWindow();
        else {
            d.core().setShowAccount(false);
            ASSERT_TRUE(pumpUntil([&] { return !account->isVisible(); }));
            d.core().setShowAccount(true);
            ASSERT_TRUE(pumpUntil([&] { return account->isVisible(); }));
        }
        ASSERT_TRUE(waitManaged(c.front));
        pumpFor(100ms);
        // Which window the manager put in front last is its own affair (the
        // delegate's choice is checked offscreen); the box goes with it.
        QWidget* front = d.frontWindow();
        ASSERT_TRUE(front == main || front == account);
        bool looked = false;
        auto seen = dismissNextModal(c.open, [&](QWidget* box) {
            looked = true;
            ASSERT_TRUE(waitManaged(box));
            EXPECT_EQ(windowList(windowProperty(box, "WM_TRANSIENT_FOR")), std::vector<unsigned long>{front->winId()});
            auto s = stacking();
            auto place = [&](QWidget* x) { return stackedPlace(s, x); };
            ASSERT_GE(place(front), 0);
            EXPECT_GT(place(box), place(front)) << "the box is stacked under the window it belongs to";
            // Both floating windows stay under it.
            for (QWidget* other : {main, account}) EXPECT_GT(place(box), place(other));
            pumpFor(200ms);
            pictureOfScreen(c.picture);
        });
        ASSERT_TRUE(seen);
        EXPECT_TRUE(looked);
        settle();
    }
}

// The update framework's windows are windows of their own, owned by none of
// the application's: they open above both floating windows all the same,
// where a person can reach their buttons.
TEST_F(DesktopWindows, TheUpdateWindowsOpenAboveBothFloatingWindows) {
    auto& d = launch();
    QWidget* main = d.window();
    QWidget* account = showAccountWindow(d);
    ASSERT_TRUE(account);
    pumpFor(100ms);

    app::updater::QtUpdateWindows windows;
    app::framework::UpdateItem item;
    item.version = "13";
    item.shortVersion = "0.1.8";
    windows.showOffer(item, [](bool) {});
    QWidget* offer = nullptr;
    ASSERT_TRUE(pumpUntil([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->windowTitle() == QString::fromUtf8(app::updater::windowtexts::kTitle)) offer = w;
        return offer != nullptr;
    }));
    ASSERT_TRUE(waitManaged(offer));
    pumpFor(200ms);
    auto s = stacking();
    for (QWidget* other : {main, account}) {
        ASSERT_GE(stackedPlace(s, other), 0);
        EXPECT_GT(stackedPlace(s, offer), stackedPlace(s, other)) << "the offer is stacked under a floating window";
    }
    pictureOfScreen("desktop-update-offer");
    windows.closeAll();
    settle();
}

// Runs xdotool with args and waits for it; whether it did so.
bool xdotool(const QStringList& args) {
    std::vector<std::string> list;
    for (const auto& a : args) list.push_back(a.toStdString());
    auto run = runTool("xdotool", list);
    return run && run->status == 0;
}

QStringList pointerAt(QPoint p) {
    return {QStringLiteral("mousemove"), QString::number(p.x()), QString::number(p.y())};
}

TEST_F(DesktopWindows, TheThreeDotLabelsHoverFollowsThePointerPastItsMenuAndAHiddenWindow) {
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        GTEST_SKIP() << "needs xdotool (package xdotool; scripts/setup installs it)";
    auto& d = launch();
    QWidget* w = d.window();
    app::MoreDots* dots = w->findChild<app::MoreDots*>();
    ASSERT_TRUE(dots);
    QMenu* menu = dots->menu();
    ASSERT_TRUE(menu);
    ASSERT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == w; }));
    const QPoint over = dots->mapToGlobal(dots->rect().center());
    const QPoint away = w->mapToGlobal(QPoint(w->width() / 2, w->height() - 20));

    ASSERT_TRUE(xdotool(pointerAt(over)));
    ASSERT_TRUE(pumpUntil([&] { return dots->hover(); }));
    // A real click opens the menu; the pointer leaves while the menu holds
    // it, and Escape closes the menu there.
    QTimer closer;
    closer.setInterval(20);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (!menu->isVisible()) return;
        closer.stop();
        xdotool(pointerAt(away) << QStringLiteral("key") << QStringLiteral("Escape"));
    });
    closer.start();
    ASSERT_TRUE(xdotool({QStringLiteral("click"), QStringLiteral("1")}));
    ASSERT_TRUE(pumpUntil([&] { return !closer.isActive() && !menu->isVisible(); }));
    pumpFor(300ms);
    EXPECT_FALSE(dots->hover()) << "the hover stayed after the menu closed away from the label";

    // Hidden with the pointer over the label, shown again with it away.
    ASSERT_TRUE(xdotool(pointerAt(over)));
    ASSERT_TRUE(pumpUntil([&] { return dots->hover(); }));
    w->hide();
    ASSERT_TRUE(xdotool(pointerAt(away)));
    pumpFor(100ms);
    d.showWindow();
    ASSERT_TRUE(waitManaged(w));
    pumpFor(300ms);
    EXPECT_FALSE(dots->hover()) << "the hover came back with the window";
}

}  // namespace
}  // namespace velor::test
