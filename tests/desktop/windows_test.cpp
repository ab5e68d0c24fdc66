// The application's windows under a real window manager: the main window
// offers no minimising and no resizing and stays above other windows, every
// alert and panel is transient for the window it belongs to and stacked
// above it, although both windows float, also after a click on the other
// window, the update windows open above both, the three-dot label's hover
// follows the real pointer, the windows keep inside the screen as they grow
// and are shown, and what a person types goes into the field of the sign-in
// step on screen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>
#include <QTest>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/delegate.h"
#include "app/platform/bundle.h"
#include "app/quit_signals.h"
#include "app/update_framework/windows/update_windows_qt.h"
#include "app/views/account/account_view.h"
#include "app/views/account/cabinet_view.h"
#include "app/views/account/device_sign_in_view.h"
#include "app/views/account/email_sign_in_view.h"
#include "app/views/file_dialogs.h"
#include "app/views/message_box.h"
#include "app/views/more_dots.h"
#include "app/views/widgets.h"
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

// Waits until the manager has taken the window in and framed it: about a
// second, but many times that on a busy machine.
bool waitManaged(QWidget* w) {
    return pumpUntil([&] { return w->isVisible() && managed(w) && !windowProperty(w, "_NET_WM_ALLOWED_ACTIONS").empty(); },
                     30s);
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
        ASSERT_EQ(desktopFault(), "");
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

    app::Delegate& launch(const std::string& status = statusBody(false, true)) {
        answer("GET /status", 200, status);
        delegate = std::make_unique<app::Delegate>(ports, options);
        delegate->launched();
        EXPECT_TRUE(waitManaged(delegate->window()));
        return *delegate;
    }
    // The account window, shown and taken in by the manager; null when it was not.
    QWidget* showAccount() {
        delegate->core().setShowAccount(true);
        if (!pumpUntil([&] { return delegate->accountWindow() && delegate->accountWindow()->isVisible(); })) return nullptr;
        return waitManaged(delegate->accountWindow()) ? delegate->accountWindow() : nullptr;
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
    QWidget* account = showAccount();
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
    QWidget* account = showAccount();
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

// --- inside the screen, above their window, the keys where the step is ---

// Where the manager has framed a window: its frame's rectangle.
QRect framed(QWidget* w) { return w->frameGeometry(); }

// The frame as the manager draws it: the window and the extents it reports
// around it (Qt itself forgets them while a window is hidden).
QRect drawnFrame(QWidget* w) {
    std::string extents = windowProperty(w, "_NET_FRAME_EXTENTS");
    int left = 0, right = 0, top = 0, bottom = 0;
    size_t eq = extents.find('=');
    if (eq == std::string::npos ||
        std::sscanf(extents.c_str() + eq + 1, " %d, %d, %d, %d", &left, &right, &top, &bottom) != 4)
        return {};
    return w->geometry().marginsAdded(QMargins(left, top, right, bottom));
}

bool inside(const QRect& area, QWidget* w) {
    QRect frame = drawnFrame(w);
    return !frame.isNull() && area.contains(frame);
}

// Moves a window as a person drags it, its frame to where place puts it
// (given the frame), and waits for the manager to have done so.
bool dragTo(QWidget* w, const std::function<QPoint(const QRect&)>& place) {
    // Once the manager has told the frame it drew around the window.
    if (!pumpUntil([&] { return framed(w) != w->geometry(); }, 5s)) return false;
    const QPoint to = place(framed(w));
    w->move(to);
    return pumpUntil([&] { return framed(w).topLeft() == to; }, 5s);
}
bool dragTo(QWidget* w, QPoint frameTopLeft) {
    return dragTo(w, [frameTopLeft](const QRect&) { return frameTopLeft; });
}

// The frame's place at the top right of the area.
std::function<QPoint(const QRect&)> rightOf(const QRect& area) {
    return [area](const QRect& f) { return QPoint(area.right() - f.width() - 10, area.top() + 10); };
}

// A status that grows the main window as far as it goes: the channel list,
// a two-line error and the install banner.
std::string tallStatus() {
    nlohmann::json channels = nlohmann::json::array();
    for (int i = 0; i < 8; ++i) channels.push_back("Канал " + std::to_string(i + 1));
    nlohmann::json extra = {{"allow_server_selection", true}, {"channels", channels},
                            {"message", "Не удалось подключиться к каналу: узел не ответил за 20 секунд, повторная "
                                        "попытка через 5 секунд"}};
    return statusBody(false, false, false, extra.dump());
}

TEST_F(DesktopWindows, TheWindowsStayInsideTheScreenWhenTheyGrowOrAreShown) {
    auto& d = launch();
    QWidget* main = d.window();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_TRUE(inside(area, main)) << "at launch";

    // Dragged down near the screen's bottom edge, then grown by the status.
    const int height = main->height();
    ASSERT_TRUE(dragTo(main, [&](const QRect& f) { return QPoint(f.x(), area.bottom() - f.height() - 10); }));
    answer("GET /status", 200, tallStatus());
    ASSERT_TRUE(pumpUntil([&] { return main->height() > height + 150; })) << main->height();
    ASSERT_TRUE(pumpUntil([&] { return inside(area, main); }, 5s))
        << "frame " << drawnFrame(main).y() << "+" << drawnFrame(main).height() << " on a screen of " << area.bottom() + 1;
    pictureOfScreen("desktop-main-window-grown-at-the-bottom");
    // A second later, the repaint keeps it there.
    pumpFor(1200ms);
    EXPECT_TRUE(inside(area, main));

    // Dragged partly off and hidden, each window comes back inside when shown.
    QWidget* account = showAccount();
    ASSERT_TRUE(account);
    ASSERT_TRUE(inside(area, account));
    struct Case {
        const char* what;
        QWidget* w;
        QPoint off;
        std::function<void()> hide, show;
    };
    const Case cases[] = {
        {"main window past the right edge", main, QPoint(area.right() - 150, area.top() + 40), [&] { main->hide(); },
         [&] { d.showWindow(); }},
        {"account window past the bottom", account, QPoint(area.left() + 40, area.bottom() - 200),
         [&] { d.core().setShowAccount(false); }, [&] { d.core().setShowAccount(true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(dragTo(c.w, c.off));
        EXPECT_FALSE(inside(area, c.w)) << "a dragged window stays where it was put";
        c.hide();
        ASSERT_TRUE(pumpUntil([&] { return !c.w->isVisible(); }));
        c.show();
        ASSERT_TRUE(pumpUntil([&] { return c.w->isVisible(); }));
        ASSERT_TRUE(waitManaged(c.w));
        ASSERT_TRUE(pumpUntil([&] { return inside(area, c.w); }, 5s))
            << drawnFrame(c.w).x() << "," << drawnFrame(c.w).y();
    }
}

// A person's click on the main window must not cover the cabinet's sign-out
// or device-removal question: both windows float, and so do the questions.
TEST_F(DesktopWindows, TheCabinetsQuestionsStayAboveTheMainWindow) {
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        GTEST_SKIP() << "needs xdotool (package xdotool; scripts/setup installs it)";
    answer("GET /account/status", 200, accountBody("dev-1"));
    nlohmann::json devices = {
        {{"id", "dev-1"}, {"name", "MacBook"}, {"platform", "macOS"}, {"last_seen_at", 1899990000}, {"current", true}},
        {{"id", "dev-2"}, {"name", "iPad"}, {"platform", "iPadOS"}, {"last_seen_at", 1899990000}, {"current", false}}};
    answer("GET /account/cabinet", 200,
           nlohmann::json{{"allow_server_selection", false},
                          {"subscription", {{"active", true}, {"plan_id", "m1"}, {"plan_name", "Месяц"},
                                            {"ends_at", 1900000000}, {"devices_limit", 3}}},
                          {"devices", devices},
                          {"plans", nlohmann::json::array()},
                          {"loaded_at", 1899990000}}
               .dump());
    auto& d = launch();
    QWidget* main = d.window();
    QWidget* account = showAccount();
    ASSERT_TRUE(account);
    app::CabinetView* cabinet = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (cabinet = account->findChild<app::CabinetView*>()) != nullptr; }));
    ASSERT_TRUE(pumpUntil([&] { return cabinet->cabinet() && cabinet->cabinet()->devices.size() == 2; }));
    // Side by side, as a person would put them, with the main window's middle free.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_TRUE(dragTo(main, area.topLeft() + QPoint(10, 10)));
    ASSERT_TRUE(dragTo(account, rightOf(area)));

    struct Case {
        const char* what;
        std::function<void()> ask;
        const char* picture;
    };
    const Case cases[] = {
        {"sign-out", [&] { cabinet->askLogout(); }, "desktop-sign-out-question-after-a-click-on-the-main-window"},
        {"device removal", [&] { cabinet->askRemoval(cabinet->cabinet()->devices[1]); },
         "desktop-removal-question-after-a-click-on-the-main-window"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.ask();
        QMessageBox* box = nullptr;
        ASSERT_TRUE(pumpUntil([&] {
            for (QMessageBox* b : account->findChildren<QMessageBox*>())
                if (b->isVisible()) box = b;
            return box != nullptr;
        }));
        ASSERT_TRUE(waitManaged(box));
        // The person clicks the main window where it holds no control (its
        // middle holds the power button), and the window comes forward.
        bool forward = false;
        for (int attempt = 0; attempt < 3 && !forward; ++attempt) {
            ASSERT_TRUE(xdotool(pointerAt(main->mapToGlobal(QPoint(main->width() / 2, main->height() - 6)))));
            ASSERT_TRUE(xdotool({QStringLiteral("click"), QStringLiteral("1")}));
            forward = pumpUntil([&] { return QApplication::activeWindow() == main; }, 3s);
        }
        ASSERT_TRUE(forward) << "the click did not reach the main window";
        // And again, on the window already in front.
        for (int click = 0; click < 2; ++click) {
            if (click) {
                ASSERT_TRUE(xdotool({QStringLiteral("click"), QStringLiteral("1")}));
            }
            pumpFor(300ms);
            auto s = stacking();
            auto place = [&](QWidget* x) { return std::find(s.begin(), s.end(), x->winId()) - s.begin(); };
            EXPECT_GT(place(box), place(main)) << "the question went under the main window, click " << click + 1;
            EXPECT_GT(place(box), place(account));
        }
        pictureOfScreen(c.picture);
        QPointer<QMessageBox> open(box);
        box->reject();
        ASSERT_TRUE(pumpUntil([&] { return !open || !open->isVisible(); }));
        settle();
    }
}

// After the system helper is installed from the main window's banner, the
// e-mail field appears in the account window while the main window is
// active: what the person types next goes into it, and after "Получить код"
// into the code field, without a click.
TEST_F(DesktopWindows, TheStepsFieldTakesWhatThePersonTypes) {
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        GTEST_SKIP() << "needs xdotool (package xdotool; scripts/setup installs it)";
    answer("GET /account/status", 200,
           accountBody("", R"({"signed_in": false, "active": false, "ends_at": null, "plan": ""})"));
    auto& d = launch(statusBody(false, false));
    QWidget* main = d.window();
    QWidget* account = showAccount();
    ASSERT_TRUE(account);
    // The page follows the first account status.
    app::SignInPage* page = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (page = account->findChild<app::SignInPage*>()) != nullptr; }));
    ASSERT_TRUE(pumpUntil([&] { return page->branch() == app::SignInBranch::prepare; }));
    // The person goes back to the main window and installs from its banner.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_TRUE(dragTo(main, area.topLeft() + QPoint(10, 10)));
    ASSERT_TRUE(dragTo(account, rightOf(area)));
    d.showWindow();
    ASSERT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == main; }));
    answer("GET /status", 200, statusBody(false, true));
    ASSERT_TRUE(pumpUntil([&] { return page->branch() == app::SignInBranch::methods && page->methods(); }));
    // Held across the polls: a change of the status could replace the branch.
    QPointer<app::EmailSignInView> email = page->methods()->emailView();
    ASSERT_TRUE(email);
    ASSERT_TRUE(pumpUntil([&] {
        return !email || (QApplication::activeWindow() == account && QApplication::focusWidget() == email->emailField());
    }))
        << "active: " << (QApplication::activeWindow() == main ? "the main window" : "another");
    pumpFor(200ms);
    ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), QStringLiteral("anna@example.com")}));
    ASSERT_TRUE(pumpUntil([&] { return !email || email->email() == "anna@example.com"; }));
    ASSERT_TRUE(email);
    EXPECT_EQ(email->email(), "anna@example.com");
    pictureOfScreen("desktop-email-field-takes-the-keys");

    answer("POST /account/auth/request", 200, R"({"challenge_id": "c-1"})");
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    ASSERT_TRUE(pumpUntil([&] { return !email || email->challenge() == "c-1"; }));
    ASSERT_TRUE(email);
    ASSERT_TRUE(pumpUntil([&] { return !email || QApplication::focusWidget() == email->codeField(); }));
    ASSERT_TRUE(email);
    ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), QStringLiteral("482913")}));
    ASSERT_TRUE(pumpUntil([&] { return !email || email->code() == "482913"; }));
    ASSERT_TRUE(email);
    EXPECT_EQ(email->code(), "482913");
    pictureOfScreen("desktop-code-field-takes-the-keys");
}

}  // namespace
}  // namespace velor::test
