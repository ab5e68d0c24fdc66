// The delegate on the offscreen platform over the scripted fake control
// socket: windows, the status item's click and menu, links, activation and
// the quit sequence. The process's end is recorded instead of taken.
#include <gtest/gtest.h>

#include <signal.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSystemTrayIcon>

#include <mutex>

#include "app/delegate.h"
#include "app/model/app_updates.h"
#include "app/quit_signals.h"
#include "app/views/account/account_access_view.h"
#include "app/views/account/account_view.h"
#include "app/views/file_dialogs.h"
#include "app/views/main_view.h"
#include "app/views/message_box.h"
#include "tests/model/model_fixture.h"
#include "tests/shell/modal_watch.h"
#include "tests/support/fake_update_framework.h"

namespace velor::test {
namespace {

using namespace std::chrono_literals;

// One ordered log of what reached the user helper and its process.
class EventLog {
public:
    // Locked, since the log is shared by the transport wrapper and the child wrapper. Whatever
    // threads they are called on, the entries form one sequence.
    void note(std::string e) {
        std::lock_guard lk(mu_);
        events_.push_back(std::move(e));
    }
    // Returns a copy made under the lock, so a test compares a snapshot that later notes cannot
    // change.
    std::vector<std::string> events() const {
        std::lock_guard lk(mu_);
        return events_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> events_;
};

// Brackets each blocking round trip with a "request" and a "reply" entry and passes the calls on
// to the inner transport. What goes through send leaves no entry. The tests that compare events()
// with a whole list rely on this, as an entry for a queued request could land anywhere among those
// of the quit.
class LoggingTransport : public app::Transport {
public:
    LoggingTransport(std::shared_ptr<app::Transport> inner, std::shared_ptr<EventLog> log)
        : inner_(std::move(inner)), log_(std::move(log)) {}
    void send(app::HelperRequest r, app::HelperDone done) override { inner_->send(std::move(r), std::move(done)); }
    std::optional<app::HelperReply> roundTrip(const app::HelperRequest& r) override {
        log_->note("request " + r.method + " " + r.path);
        auto reply = inner_->roundTrip(r);
        // Noted once the inner call has returned, also when it returned no reply. The entry
        // therefore says that the blocking call is over, not that the helper answered.
        log_->note("reply " + r.method + " " + r.path);
        return reply;
    }

private:
    std::shared_ptr<app::Transport> inner_;
    std::shared_ptr<EventLog> log_;
};

// The real child, with its SIGTERM noted in the log first.
class LoggingLauncher : public app::ChildLauncher {
    class Child : public app::ChildProcess {
    public:
        Child(std::unique_ptr<app::ChildProcess> inner, std::shared_ptr<EventLog> log)
            : inner_(std::move(inner)), log_(std::move(log)) {}
        bool started() const override { return inner_->started(); }
        pid_t pid() const override { return inner_->pid(); }
        void terminate() override {
            // Noted before the signal goes out, so the entry is in place before anything the child
            // does in response.
            log_->note("terminate");
            inner_->terminate();
        }

    private:
        std::unique_ptr<app::ChildProcess> inner_;
        std::shared_ptr<EventLog> log_;
    };

public:
    explicit LoggingLauncher(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
    // The launcher is a temporary used for this one call; the wrapper owns the child it returned.
    // started() is forwarded, so a failed start still shows through the wrapper.
    std::unique_ptr<app::ChildProcess> start(const std::string& exe, const std::vector<std::string>& args) override {
        return std::make_unique<Child>(app::SpawnLauncher().start(exe, args), log_);
    }

private:
    std::shared_ptr<EventLog> log_;
};

// Fixture for a delegate over the fake socket and a real child process. The constructor fills
// ports and options, and launch() builds the delegate from them, so a test that needs other ports,
// delays or options sets them before it launches.
class DelegateTest : public ModelTest {
protected:
    DelegateTest() {
        // A bundle whose helper is the fake one, noting its signals.
        child = std::make_unique<TestBundle>();
        auto loaded = app::loadBundle(child->folder());
        EXPECT_TRUE(loaded) << loaded.error().message;
        // A constructor cannot use the ASSERT_ macros, which return from the function. The failure
        // is recorded by EXPECT_ above, and this check keeps an empty result from being
        // dereferenced.
        if (loaded) ports.bundle = *loaded;
        // Wraps the transport of the base fixture, which tests still ask directly with
        // transport->sent(). The log is already there, because its member initialiser runs before
        // this body.
        ports.transport = std::make_shared<LoggingTransport>(transport, log);
        ports.launcher = std::make_shared<LoggingLauncher>(log);
        // Counts instead of ending the process, so quit() returns to the test, which can then look
        // at the log, the windows and the child.
        options.exitProcess = [this] { ++exits; };
        options.statusItemHost = false;
        options.glyphFile = binDir() + "/velor.bundle/Resources/menubar.svg";
    }
    ~DelegateTest() override {
        // A test that did not quit still ends its user helper.
        if (delegate) delegate->core().shutdown();
        // Destroyed here rather than with the members, so that the delegate is gone before the
        // quit signals are removed, and while the base fixture still exists.
        delegate.reset();
        app::removeQuitSignals();
    }

    // Builds the delegate and runs its launch step. On a second call the new delegate would be
    // built before the assignment destroyed the old one, so a test that launches twice resets
    // delegate first.
    app::Delegate& launch() {
        delegate = std::make_unique<app::Delegate>(ports, options);
        delegate->launched();
        return *delegate;
    }
    // Launched, with this status taken from the polls.
    app::Delegate& launchWith(const std::string& statusJSON) {
        // Scripted before the launch, so that the first poll can already get it.
        answer("GET /status", 200, statusJSON);
        auto want = app::decodeStatus(statusJSON);
        EXPECT_TRUE(want) << statusJSON;
        launch();
        // Waits until the model holds exactly the decoded status. EXPECT_ is used because a
        // function that returns a value cannot use ASSERT_. If the JSON did not decode, want is
        // empty, the condition stays false and the wait runs out.
        EXPECT_TRUE(pumpUntil([&] { return want && delegate->core().status() == *want; })) << statusJSON;
        return *delegate;
    }
    std::vector<std::string> events() const { return log->events(); }

    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    // The bundle with the fake helper, not the process itself; it reports the starts and the
    // signals of that helper.
    std::unique_ptr<TestBundle> child;
    app::DelegateOptions options;
    std::unique_ptr<app::Delegate> delegate;
    // How often the delegate asked for the end of the process: 1 after a completed quit, 0 after a
    // refused one.
    int exits = 0;
};

TEST_F(DelegateTest, TheMainWindowOpensAtLaunchAndClosingHidesIt) {
    auto& d = launch();
    // A QPointer turns null when its widget is destroyed, so the checks after close() show that
    // the window was hidden and not deleted.
    QPointer<QWidget> w = d.window();
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->windowTitle(), QString::fromUtf8("Велор"));
    EXPECT_EQ(w->width(), 400);
    EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(w->windowFlags() & Qt::WindowMinimizeButtonHint);
    // The child was started from the bundle.
    ASSERT_TRUE(pumpUntil([&] { return !child->starts().empty(); }));

    // close() returns false because the window does not accept the close; it hides all the same.
    EXPECT_FALSE(w->close());
    EXPECT_TRUE(w);
    EXPECT_FALSE(w->isVisible());
    // Runs the event loop for a moment, so that a quit or a signal set off by the closing would
    // have happened before the checks.
    pumpFor(50ms);
    EXPECT_EQ(exits, 0);
    EXPECT_TRUE(child->receivedSignals().empty());

    // A click toggles: the hidden window is shown, the same object as before, and the next click
    // hides it. show() then brings it back.
    d.clicked(false);
    EXPECT_EQ(d.window(), w.data());
    EXPECT_TRUE(w->isVisible());
    d.clicked(false);
    EXPECT_FALSE(w->isVisible());
    d.show();
    EXPECT_TRUE(w->isVisible());
}

TEST_F(DelegateTest, AMinimisedMainWindowComesBack) {
    auto& d = launch();
    QWidget* w = d.window();
    w->showMinimized();
    // The window is restored from the event loop, not inside showMinimized(), hence the wait.
    ASSERT_TRUE(pumpUntil([&] { return !w->isMinimized(); }, 2s));
    EXPECT_TRUE(w->isVisible());
    // Hidden by its close button it stays hidden.
    w->close();
    // Time for a mistaken restore: the logic that undoes a minimise must not bring back a window
    // that was closed.
    pumpFor(50ms);
    EXPECT_FALSE(w->isVisible());
}

TEST_F(DelegateTest, TheAccountWindowOpensOnceAndGetsFreshContentAtEachShowing) {
    auto& d = launch();
    d.core().setShowAccount(true);
    // Asked twice on purpose. The second request must not add a second page, which the count of
    // one AccountView below checks.
    d.core().setShowAccount(true);
    ASSERT_TRUE(pumpUntil([&] { return d.accountWindow() && d.accountWindow()->isVisible(); }));
    QPointer<QWidget> account = d.accountWindow();
    EXPECT_EQ(account->windowTitle(), QString::fromUtf8("Кабинет Велора"));
    EXPECT_EQ(account->size(), QSize(500, 620));
    auto views = account->findChildren<app::AccountView*>();
    ASSERT_EQ(views.size(), 1);
    QPointer<app::AccountView> first = views.front();

    // Its close button hides it through the model.
    EXPECT_FALSE(account->close());
    // Read without running the event loop: the model's flag is already false when close() returns.
    EXPECT_FALSE(d.core().showAccount());
    EXPECT_FALSE(account->isVisible());

    d.core().setShowAccount(true);
    // Waits for the old view to be destroyed as well as for the window to show. Until then
    // findChildren could still return the old page, and the count of one would fail. The window
    // itself is reused; only its content is new.
    ASSERT_TRUE(pumpUntil([&] { return account->isVisible() && !first; }));
    EXPECT_EQ(d.accountWindow(), account.data());
    views = account->findChildren<app::AccountView*>();
    ASSERT_EQ(views.size(), 1);

    // The page's close control (no account status yet: the import page).
    auto* access = views.front()->findChild<app::AccountAccessView*>();
    ASSERT_TRUE(access);
    access->closeButton()->click();
    ASSERT_TRUE(pumpUntil([&] { return !account->isVisible(); }));
    EXPECT_EQ(exits, 0);
}

TEST_F(DelegateTest, TheAccountWindowOffersToPrepareAMissingHelper) {
    // Set before the launch, so that the helper check ends within the test's waits.
    ports.delays.helperCheck = 200ms;
    answer("GET /account/status", 200, accountBody("", R"({"signed_in": false, "ends_at": null})"));
    auto& d = launchWith(statusBody(false, false));
    // Opens the window only after the account answer has arrived and the helper check is over, so
    // the branch asserted below is not that of a passing state.
    ASSERT_TRUE(pumpUntil([&] { return d.core().account().bootstrap && !d.core().helperChecking(); }));
    d.core().setShowAccount(true);
    ASSERT_TRUE(pumpUntil([&] { return d.accountWindow() && d.accountWindow()->isVisible(); }));
    auto* page = d.accountWindow()->findChild<app::SignInPage*>();
    ASSERT_TRUE(page);
    ASSERT_EQ(page->branch(), app::SignInBranch::prepare);
    answer("POST /install", 200, "ok");
    page->prepareButton()->click();
    EXPECT_TRUE(pumpUntil([&] { return !transport->sent("POST", "/install").empty(); }));
    settle();
}

TEST_F(DelegateTest, ABannerGrowsTheWindowAndItsTopEdgeStays) {
    answer("GET /updates/status", 200, updateBody(0));
    auto& d = launchWith(statusBody(false, true));
    QWidget* w = d.window();
    // The first update answer, which offers nothing, must have been asked for and taken in before
    // the window is measured. Otherwise the height could belong to a window still changing.
    ASSERT_TRUE(pumpUntil([&] { return !transport->sent("GET", "/updates/status").empty(); }));
    settle();
    ASSERT_FALSE(d.core().updates().available());
    int top = w->geometry().top(), height = w->height();
    answer("GET /updates/status", 200, updateBody(100000));
    ASSERT_TRUE(pumpUntil([&] { return d.core().updates().available(); }));
    // Waited for separately, because the window may grow some time after the model reports the
    // update. The top edge and the width are compared afterwards, so all the growth is at the
    // bottom.
    ASSERT_TRUE(pumpUntil([&] { return w->height() > height; }, 3s)) << w->height();
    EXPECT_EQ(w->geometry().top(), top);
    EXPECT_EQ(w->width(), 400);
}

TEST_F(DelegateTest, AlertsAndPanelsBelongToTheWindowInFront) {
    // The machine's own alert and panel ports, owned as the shell owns them.
    app::OwnerWindow owner = [this]() -> QWidget* { return delegate ? delegate->frontWindow() : nullptr; };
    ports.alerts = std::make_shared<app::MessageBoxAlerts>(owner);
    ports.panels = std::make_shared<app::FileDialogPanels>(owner);
    // Makes every connect fail, which is what opens the alert in the cases below.
    answer("POST /connect", 500, "сбой");
    auto& d = launchWith(statusBody(false, true));
    QWidget* main = d.window();
    d.core().setShowAccount(true);
    ASSERT_TRUE(pumpUntil([&] { return d.accountWindow() && d.accountWindow()->isVisible(); }));
    QWidget* account = d.accountWindow();

    auto failedConnect = [&] { d.core().connect(0); };
    auto exportLogs = [&] { d.core().exportLogs(); };
    auto importList = [&] { d.core().importBootstrap([](std::optional<std::string>) {}); };
    struct Case {
        const char* what;
        std::function<void()> front;  // brings a window forward, or hides both
        std::function<void()> open;
        const char* className;
        QWidget* owner;
    };
    // The order matters. The third case hides and reopens the account window, with the event loop
    // run in between so that both changes take effect, and so puts it in front. The fourth does
    // nothing and relies on that. The last hides both windows, so the alert has no owner.
    const Case cases[] = {
        {"failed action, main window in front", [&] { d.showWindow(); }, failedConnect, "QMessageBox", main},
        {"log export", [&] { d.showWindow(); }, exportLogs, "QFileDialog", main},
        {"list import", [&] { d.core().setShowAccount(false); pumpFor(20ms); d.core().setShowAccount(true); },
         importList, "QFileDialog", account},
        {"failed action, account window in front", [] {}, failedConnect, "QMessageBox", account},
        {"failed action, no window shown",
         [&] {
             main->hide();
             account->hide();
         },
         failedConnect, "QMessageBox", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.front();
        // Lets the raising or hiding take effect before the modal asks which window is in front.
        pumpFor(50ms);
        auto seen = dismissNextModal(c.open);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->className, c.className);
        EXPECT_EQ(seen->owner.data(), c.owner);
        // Owned, yet modal to the whole application.
        EXPECT_EQ(seen->modality, Qt::ApplicationModal);
        settle();
    }
}

TEST_F(DelegateTest, TheBuiltMenuShowsTheStatusAsItOpens) {
    // With channel 1 active of "Один" and "A & B", the menu must name "A & B" in its disabled
    // first row and tick the row tagged 1.
    auto& d = launchWith(statusBody(true, true, false,
                                    R"({"active": 1, "primary": true, "latency_ms": 20,
                                        "allow_server_selection": true, "channels": ["Один", "A & B"]})"));
    d.menuNeedsUpdate();
    struct Row {
        std::string text;
        bool separator, enabled, checkable, checked;
        qlonglong tag;
    };
    std::vector<Row> got;
    for (QAction* a : d.menu()->actions())
        got.push_back({a->text().toStdString(), a->isSeparator(), a->isEnabled(), a->isCheckable(), a->isChecked(),
                       a->data().toLongLong()});
    // The tag of -1 is a filler: tags are compared for checkable rows alone.
    auto row = [](std::string text, bool enabled = true) { return Row{std::move(text), false, enabled, false, false, -1}; };
    Row sep{"", true, true, false, false, 0};
    // Qt reads a single & in an action's text as the mark of a mnemonic, so the channel "A & B"
    // must appear as "A && B".
    std::vector<Row> want = {row("Подключено: A && B", false),
                             sep,
                             {"Один", false, true, true, false, 0},
                             {"A && B", false, true, true, true, 1},
                             sep,
                             row("Отключить"),
                             row("Показать окно"),
                             row("Проверить обновления"),
                             sep,
                             row("Выйти и отключить")};
    // Stops the test on a different number of rows, since the loop indexes both lists by the same
    // i.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].separator, want[i].separator) << i;
        // For a separator its being one is all that counts; the other fields of sep are not
        // compared.
        if (want[i].separator) continue;
        EXPECT_EQ(got[i].text, want[i].text) << i;
        EXPECT_EQ(got[i].enabled, want[i].enabled) << i;
        EXPECT_EQ(got[i].checkable, want[i].checkable) << i;
        EXPECT_EQ(got[i].checked, want[i].checked) << i;
        if (want[i].checkable) {
            EXPECT_EQ(got[i].tag, want[i].tag) << i;
        }
    }
    EXPECT_EQ(d.menu()->actions().back()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));

    // Picking the first channel connects it by its index.
    answer("POST /connect", 200, "ok");
    // Row 0 is the status and row 1 a separator, so row 2 is "Один" with tag 0, and the request
    // must carry i=0.
    d.menu()->actions()[2]->trigger();
    EXPECT_TRUE(pumpUntil([&] { return !transport->sent("POST", "/connect?i=0").empty(); }));
    // The lit glyph, drawn from the bundle's picture.
    d.paint();
    EXPECT_EQ(d.look().glyph, app::GlyphKind::lit);
    // The size tells the bundle's picture from the drawn cloud, which is 36 by 32.
    EXPECT_EQ(d.itemImage().size(), QSize(34, 32));
    settle();
}

TEST_F(DelegateTest, QuitStopsTheConnectionThenEndsTheHelper) {
    answer("POST /stop", 200, "ok");
    auto& d = launch();
    // The child must have started first, or there would be no process to receive the signal
    // checked below.
    ASSERT_TRUE(pumpUntil([&] { return !child->starts().empty(); }));
    d.quit();
    EXPECT_EQ(exits, 1);
    std::vector<std::string> want = {"request POST /stop", "reply POST /stop", "terminate"};
    EXPECT_EQ(events(), want);
    auto stops = transport->sent("POST", "/stop");
    ASSERT_EQ(stops.size(), 1);
    // The stop goes out as a blocking round trip: its reply is in the log before "terminate", and
    // exits is already 1 when quit() returns.
    EXPECT_TRUE(stops[0].blocking);
    EXPECT_EQ(stops[0].request.timeout, 5);
    // The signal reaches another process, which records it in its own time, hence the wait. The
    // exact list also shows that a single TERM arrived.
    EXPECT_TRUE(pumpUntil([&] { return child->receivedSignals() == std::vector<std::string>{"TERM"}; }));
    // Once only, also when asked again.
    d.quit();
    EXPECT_EQ(exits, 1);
}

TEST_F(DelegateTest, ARefusedUpdateIntentKeepsTheApplicationRunning) {
    answer("POST /updates/intent", 500, "no");
    auto& d = launch();
    ASSERT_TRUE(pumpUntil([&] { return !child->starts().empty(); }));
    app::framework::UpdateItem installed;
    installed.version = "200";
    // Marks the coming quit as one for an update: it sends the intent where an ordinary quit sends
    // the stop.
    d.core().updates().willInstall(installed);
    d.quit();
    EXPECT_EQ(exits, 0);
    std::vector<std::string> want = {"request POST /updates/intent", "reply POST /updates/intent"};
    // The list ends with the refused intent: no stop and no "terminate", so the connection and the
    // helper are left alone.
    EXPECT_EQ(events(), want);
    ASSERT_FALSE(alerts->shown.empty());
    EXPECT_EQ(alerts->shown.back().message, "Обновление приостановлено");
    EXPECT_TRUE(d.window()->isVisible());
    pumpFor(100ms);
    EXPECT_TRUE(child->receivedSignals().empty());

    // Accepted, the quit goes on without a stop: the new build reconnects.
    answer("POST /updates/intent", 200, "{}");
    // A refused quit does not count as done, so this one asks again, unlike a second quit after a
    // completed one, which does nothing.
    d.quit();
    EXPECT_EQ(exits, 1);
    EXPECT_TRUE(transport->sent("POST", "/stop").empty());
    EXPECT_TRUE(pumpUntil([&] { return child->receivedSignals() == std::vector<std::string>{"TERM"}; }));
}

// With the update framework's controller made by a prepared check, the quit
// tells it last before the user helper ends: after the stop, or, while an
// update installs, after the intent and without a stop.
TEST_F(DelegateTest, QuitTellsTheUpdateFrameworkBeforeTheHelperEnds) {
    for (bool installing : {false, true}) {
        SCOPED_TRACE(installing);
        // Lives for one round of the loop, so the delegate that uses it is reset before the round
        // ends.
        FakeUpdateFramework framework;
        auto events = std::make_shared<EventLog>();
        // Each round gets a log of its own. The transport and launcher wrappers hold the log they
        // were built with, so both are built anew below. The local events hides the fixture's
        // method of that name.
        log = events;
        // Captures the log by value, which keeps it alive as long as the callback. Other calls to
        // the framework are left out, so the expected list needs just this one.
        framework.onCall = [events](const std::string& call) {
            if (call == "will terminate") events->note("framework will terminate");
        };
        ports.transport = std::make_shared<LoggingTransport>(transport, log);
        ports.launcher = std::make_shared<LoggingLauncher>(log);
        ports.updateFramework = framework.factory();
        answer("POST /stop", 200, "ok");
        answer("POST /updates/intent", 200, "{}");
        answer("POST /updates/prepare?manual=1", 200,
               R"({"decision":"offer","capability":")" + std::string(64, 'c') +
                   R"(","feed_url":"http://127.0.0.1:40483/appcast.xml"})");
        // The fixture, and with it the count, is shared by both rounds.
        exits = 0;
        auto& d = launch();
        ASSERT_TRUE(pumpUntil([&] { return !child->starts().empty(); }));
        ASSERT_TRUE(d.core().updates().check(true));
        // The controller is made after the answer to the prepared check has come. A quit before
        // that would have no framework to tell.
        ASSERT_TRUE(pumpUntil([&] { return d.core().updates().controller() != nullptr; }));
        if (installing) {
            app::framework::UpdateItem installed;
            installed.version = "200";
            d.core().updates().willInstall(installed);
        }
        d.quit();
        EXPECT_EQ(exits, 1);
        // Both lists end alike, with the framework told and then the helper ended; they differ in
        // the blocking request that comes first.
        std::vector<std::string> want =
            installing ? std::vector<std::string>{"request POST /updates/intent", "reply POST /updates/intent",
                                                  "framework will terminate", "terminate"}
                       : std::vector<std::string>{"request POST /stop", "reply POST /stop", "framework will terminate",
                                                  "terminate"};
        EXPECT_EQ(events->events(), want);
        settle();
        // Done in the destructor's order, after the last events have run: the delegate goes while
        // the framework is still there, then the quit signals, leaving the next round a clean
        // launch.
        delegate.reset();
        app::removeQuitSignals();
    }
}

TEST_F(DelegateTest, AgainstASilentHelperQuitEndsWithinTheStopsBound) {
    // Silent for 30 s, far beyond the 12 s allowed below, so a quit that ends in time was ended by
    // its own bound and not by the fake. The allowance is 5 s for the write, 5 s for the read and
    // 2 s to spare.
    FakeStep silent = FakeStep::notReading(30s);
    answer("POST /stop", {silent});
    fake->setScript({silent});
    auto& d = launch();
    auto begun = std::chrono::steady_clock::now();
    d.quit();
    auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_EQ(exits, 1);
    // Each read and write of the stop is bounded by 5 s; a little room for a loaded machine.
    EXPECT_LT(took, 12s);
    // The helper is ended even though the stop was never answered.
    EXPECT_EQ(events().back(), "terminate");
}

TEST_F(DelegateTest, ATerminationSignalRunsTheQuitSequence) {
    answer("POST /stop", 200, "ok");
    launch();
    ASSERT_TRUE(pumpUntil([&] { return !child->starts().empty(); }));
    ::raise(SIGTERM);
    // Launched first, because by default SIGTERM would end the test process. The result is awaited
    // with the event loop running, as the quit need not be complete when raise() returns.
    ASSERT_TRUE(pumpUntil([&] { return exits == 1; }));
    std::vector<std::string> want = {"request POST /stop", "reply POST /stop", "terminate"};
    EXPECT_EQ(events(), want);
}

TEST_F(DelegateTest, CtrlQInTheMainWindowQuits) {
    answer("POST /stop", 200, "ok");
    auto& d = launch();
    // Found by its shortcut and triggered directly, so this checks that the window has the action
    // and that it quits, not the delivery of the key press.
    QAction* quitKey = nullptr;
    for (QAction* a : d.window()->actions())
        if (a->shortcut() == QKeySequence(Qt::CTRL | Qt::Key_Q)) quitKey = a;
    ASSERT_TRUE(quitKey);
    quitKey->trigger();
    EXPECT_EQ(exits, 1);
}

TEST_F(DelegateTest, LinksGoToTheModelInOrder) {
    answer("POST /account/auth/verify", 200, "{}");
    auto& d = launch();
    d.openURLs({"https://example.invalid/x", "velor://auth?challenge_id=c1&link_token=t1",
                "velor://auth?challenge_id=c2&link_token=t2"});
    // Three links go in and two requests come out: the https one is passed over. The ids c1 and c2
    // then show that the order was kept.
    ASSERT_TRUE(pumpUntil([&] { return transport->sent("POST", "/account/auth/verify").size() == 2; }));
    auto sent = transport->sent("POST", "/account/auth/verify");
    EXPECT_NE(sent[0].request.payload.find("c1"), std::string::npos) << sent[0].request.payload;
    EXPECT_NE(sent[1].request.payload.find("c2"), std::string::npos) << sent[1].request.payload;
    settle();
}

TEST_F(DelegateTest, WithoutAStatusItemAnActivationShowsTheHiddenWindow) {
    auto& d = launch();
    EXPECT_FALSE(d.hasStatusItem());
    d.window()->close();
    ASSERT_FALSE(d.window()->isVisible());
    d.activate();
    EXPECT_TRUE(d.window()->isVisible());
}

TEST_F(DelegateTest, WithAStatusItemAnActivationOnlyRaisesWhatIsShown) {
    // Set before the launch, which decides whether there is a status item. With one, activation
    // leaves a closed window hidden, since a click on the item can show it.
    options.statusItemHost = true;
    auto& d = launch();
    EXPECT_TRUE(d.hasStatusItem());
    d.window()->close();
    d.activate();
    EXPECT_FALSE(d.window()->isVisible());
}

TEST_F(DelegateTest, TheItemGetsANewPictureOnlyWhenWhatItShowsChanges) {
    options.statusItemHost = true;
    auto& d = launch();
    auto* item = d.findChild<QSystemTrayIcon*>();
    ASSERT_NE(item, nullptr);
    ASSERT_FALSE(item->icon().isNull());
    // QIcon gives a new key when its content is replaced, so an equal key after a repaint means
    // the item kept the same picture.
    const qint64 dim = item->icon().cacheKey();
    const QString tip = item->toolTip();
    // The one-second repaint with nothing new hands the item nothing.
    d.paint();
    d.paint();
    EXPECT_EQ(item->icon().cacheKey(), dim);
    EXPECT_EQ(item->toolTip(), tip);

    answer("GET /status", 200, statusBody(true, true, false, R"({"primary": true, "verified": true, "latency_ms": 20, "channels": ["Один"]})"));
    // The model must have taken the new status before paint(), or the repaint would still draw the
    // dim glyph.
    ASSERT_TRUE(pumpUntil([&] { return d.core().status().running; }));
    d.paint();
    EXPECT_EQ(d.look().glyph, app::GlyphKind::lit);
    const qint64 lit = item->icon().cacheKey();
    EXPECT_NE(lit, dim);
    EXPECT_EQ(item->toolTip(), QString::fromUtf8(d.look().tooltip));
    d.paint();
    EXPECT_EQ(item->icon().cacheKey(), lit);
    settle();
}

TEST_F(DelegateTest, WithoutTheGlyphFileTheItemShowsOurOwnCloud) {
    // A path with no file there, set before the launch. The item must still get a picture, the
    // cloud of 36 by 32 instead of the 34 by 32 drawn from the bundle.
    options.glyphFile = (dir / "missing.svg");
    auto& d = launch();
    d.paint();
    EXPECT_EQ(d.look().glyph, app::GlyphKind::dim);
    EXPECT_FALSE(d.itemImage().isNull());
    EXPECT_EQ(d.itemImage().size(), QSize(36, 32));
}

}  // namespace
}  // namespace velor::test
