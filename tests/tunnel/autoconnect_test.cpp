// The start-up connection: the retry driver on a hand-moved clock, the choice
// of channel, and whole attempts against a scripted service.
#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "helper/app.h"
#include "buildinfo/settings.h"
#include "helper/tunnel/autoconnect.h"
#include "tests/helper/journal_support.h"
#include "tests/support/paths.h"

namespace velor {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Waits (in real time) until cond holds, at most 5 s.
template <class F>
bool eventually(F cond) {
    // 2500 polls 2 ms apart make up the 5 s. The sleep is on the real clock, because the
    // hand-moved one stands still until a test advances it. cond runs over and over on the test's
    // thread, so it has to read shared state through atomics or under a lock.
    for (int i = 0; i < 2500; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(milliseconds(2));
    }
    // One last look, so a condition that came true during the final sleep still counts.
    return cond();
}

TEST(StartupDriver, AtOnceOnTicksOnWakeUpsUntilDone) {
    ManualClock clock;
    ScopedClock use(clock);
    auto queue = std::make_shared<Notify>();
    std::stop_source ctx;
    std::atomic<int> attempts{0};
    std::atomic<bool> done{false};
    std::thread t([&] {
        runStartupConnection(ctx.get_token(), queue, seconds(10), [&] {
            // The answer is fixed before the count shows, so a count the test
            // has seen never meets a later "done".
            bool answer = done.load();
            ++attempts;
            return answer;
        });
    });
    ASSERT_TRUE(eventually([&] { return attempts == 1; }));
    // The clock may move only once the driver sleeps on it. A 10 s sleep begun after the advance
    // would count from the later time, and the tick expected below would not come.
    clock.waitForSleepers(1);
    clock.advance(seconds(9));
    // That nothing happens cannot be polled for, so a short real pause gives a premature attempt
    // the chance to show itself.
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(attempts, 1) << "tried again before the interval";
    // 9 s + 1 s reaches the 10 s interval exactly, so this step and not the earlier one brings the
    // second attempt.
    clock.advance(seconds(1));
    ASSERT_TRUE(eventually([&] { return attempts == 2; }));
    queue->notify();  // a profile arrived: at once, without a tick
    ASSERT_TRUE(eventually([&] { return attempts == 3; }));
    // Set before the notification, so the attempt it wakes reads true and the driver returns.
    // Without the notification the driver would wait for a tick that the still clock never gives,
    // and join() would hang.
    done = true;
    queue->notify();
    t.join();
    // One attempt at the start, one on the tick and one for each of the two notifications.
    EXPECT_EQ(attempts, 4);
}

TEST(StartupDriver, CancelEndsTheWait) {
    ManualClock clock;
    ScopedClock use(clock);
    auto queue = std::make_shared<Notify>();
    std::stop_source ctx;
    std::atomic<int> attempts{0};
    // The comma expression counts the attempt and then yields false, so the driver never finishes
    // by success and only the stop token can end it.
    std::thread t([&] { runStartupConnection(ctx.get_token(), queue, seconds(10), [&] { return ++attempts, false; }); });
    // The sleeper is the ticker, which may be ready before the first attempt ran.
    ASSERT_TRUE(eventually([&] { return attempts == 1; }));
    clock.waitForSleepers(1);
    // The clock is not moved and the queue is not notified: the stop request alone has to break
    // the wait, or join() never returns.
    ctx.request_stop();
    t.join();
    EXPECT_EQ(attempts, 1);
    std::stop_source cancelled;
    cancelled.request_stop();
    // Runs on the test's own thread, so it must return by itself when the token is already
    // stopped. The count staying at 1 shows that not even the immediate first attempt is made.
    runStartupConnection(cancelled.get_token(), queue, seconds(10), [&] { return ++attempts, false; });
    EXPECT_EQ(attempts, 1) << "a cancelled context attempts nothing";
}

Channel ch(const std::string& id) {
    Channel c;
    c.ID = id;
    c.Name = id;
    c.Type = "quic";
    return c;
}

class Startup : public testing::Test {
protected:
    Startup() {
        app.stateDir = dir.path();
        app.log = Journal::open(dir / "logs", "helper");
        app.setChannels({ch("center-n1-a"), ch("center-n1-b"), ch("center-n2-c")});
        app.rememberChannelID("center-n1-b");
        app.setAutoconnect(true);
        std::lock_guard lk(app.mu);
        // Any text will do as long as it is not empty: a successful connection must clear it,
        // which one test checks.
        app.lastError = "получаю профиль";
    }
    // The background attempt uses callbacks that point into this fixture, so it is cancelled and
    // waited for before any member is destroyed.
    ~Startup() override {
        cancelStartupConnection(app);
        app.backgroundWorkers.wait();
    }

    startupLinks links() {
        startupLinks l;
        l.awaitingCenterProfile = [this] { return awaiting.load(); };
        l.egressMark = [this] {
            std::lock_guard lk(mu);
            ++markReads;
            return mark;
        };
        l.connectChannel = [this](int i) -> Status {
            {
                std::unique_lock lk(mu);
                calls.push_back("start " + std::to_string(i));
                // The same cv serves both directions: the test waits here for inConnect, and this
                // callback waits for holdConnect to drop. Waiting releases mu, so the test can
                // take it to lift the hold.
                inConnect = true;
                cv.notify_all();
                cv.wait(lk, [&] { return !holdConnect; });
                inConnect = false;
            }
            if (!connectResult) return connectResult;
            // mu is already released here, so the callback never holds both locks at once.
            std::lock_guard lk(app.mu);
            app.running = true;
            app.active = i;
            return {};
        };
        l.disconnect = [this] {
            std::lock_guard lk(mu);
            calls.push_back("stop");
            return Status{};
        };
        return l;
    }
    std::vector<std::string> callList() {
        std::lock_guard lk(mu);
        return calls;
    }
    void setMark(const std::string& m) {
        std::lock_guard lk(mu);
        mark = m;
    }
    // startupCancel is set while an attempt is outstanding and empty once it has connected, given
    // up or been cancelled, so tests wait on it for the end.
    bool pending() {
        std::lock_guard lk(app.mu);
        return static_cast<bool>(app.startupCancel);
    }
    std::vector<std::string> events() {
        std::vector<std::string> out;
        // Drops the first word of each journal line, so that expectations start at the level. A
        // line without a space stays whole, since npos + 1 wraps to 0.
        for (const auto& l : test::journalLines(dir / "logs", "helper")) out.push_back(l.substr(l.find(' ') + 1));
        return out;
    }

    ManualClock clock;
    // Declared before app, so the manual clock is in place before the app is built and is removed
    // only after the app is gone.
    ScopedClock use{clock};
    test::TempDir dir;
    UserApp app;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> calls;
    std::string mark = "en0 192.168.1.10 192.168.1.1";
    std::atomic<bool> awaiting{false};
    std::atomic<int> markReads{0};  // attempts that got as far as the network
    bool holdConnect = false, inConnect = false;
    Status connectResult;
};

TEST_F(Startup, ChannelChoice) {
    struct Case {
        const char* name;
        std::vector<Channel> list;
        bool awaiting, lab;
        std::optional<int> want;
    } cases[] = {
        {"provider profile, remembered second", {ch("center-n1-a"), ch("center-n1-b")}, false, false, 1},
        {"profile awaited", {ch("center-n1-a"), ch("center-n1-b")}, true, true, std::nullopt},
        {"no channels", {}, false, true, std::nullopt},
        {"the bundled list outside a lab build", {ch("lab-a"), ch("center-n1-b")}, false, false, std::nullopt},
        {"the bundled list in a lab build", {ch("lab-a"), ch("center-n1-b")}, false, true, 1},
        {"nothing remembered in the list", {ch("center-x"), ch("center-y")}, false, false, 0},
    };
    // Only the list changes; the remembered id stays center-n1-b from the constructor. It sits at
    // index 1 of the first list, giving 1, and is missing from the last, which falls back to 0.
    // With lab-a in the list and lab off there is no choice at all, even though the remembered
    // channel is there.
    for (const auto& c : cases) {
        app.setChannels(c.list);
        EXPECT_EQ(startupChannelIndex(app, [&] { return c.awaiting; }, c.lab), c.want) << c.name;
    }
}

TEST_F(Startup, FollowsThisBuildsLabSwitch) {
    app.setChannels({ch("lab-a"), ch("center-n1-b")});
    // Without the third argument the lab setting comes from the build, so the same list must give
    // 1 or nothing depending on it.
    auto index = startupChannelIndex(app, [] { return false; });
    if (build::labEnabled())
        EXPECT_EQ(index, 1);
    else
        EXPECT_EQ(index, std::nullopt);
}

TEST_F(Startup, WaitsForTheNetworkThenConnectsTheRememberedChannel) {
    setMark("");
    startAutoconnect(app, links());
    ASSERT_TRUE(eventually([&] { return markReads > 0; }));
    clock.waitForSleepers(1);
    EXPECT_TRUE(callList().empty()) << "a command went out without a default route";
    setMark("en0 192.168.1.10 192.168.1.1");
    // A full interval brings the second attempt, which now reads a non-empty mark.
    clock.advance(seconds(10));
    ASSERT_TRUE(eventually([&] { return !pending(); }));
    EXPECT_EQ(callList(), std::vector<std::string>{"start 1"});
    // A single line: the attempt that found no network leaves nothing in the journal.
    EXPECT_EQ(events(), std::vector<std::string>{"info автоподключение_при_запуске канал=center-n1-b"});
    std::lock_guard lk(app.mu);
    EXPECT_EQ(app.lastError, "");
}

TEST_F(Startup, AProfileArrivingWakesTheAttemptAtOnce) {
    awaiting = true;
    startAutoconnect(app, links());
    clock.waitForSleepers(1);
    EXPECT_TRUE(callList().empty());
    // Cleared before the notification, so the woken attempt no longer sees a profile awaited. The
    // clock stays still, so no tick can help.
    awaiting = false;
    notifyStartupProfile(app);
    ASSERT_TRUE(eventually([&] { return !pending(); }));
    EXPECT_EQ(callList(), std::vector<std::string>{"start 1"});
}

TEST_F(Startup, FailuresAreJournalledAndRetried) {
    connectResult = fail("канал не поднялся");
    startAutoconnect(app, links());
    ASSERT_TRUE(eventually([&] { return callList().size() == 1; }));
    // The sleeper may be the retry ticker alone: wait for the line itself.
    ASSERT_TRUE(eventually([&] { return !events().empty(); }));
    clock.waitForSleepers(1);
    // The sleeper is the ticker, asleep from the start: it says nothing of the attempt's line.
    ASSERT_TRUE(eventually([&] { return !events().empty(); }));
    EXPECT_EQ(events(), std::vector<std::string>{"warn автоподключение_при_запуске канал=center-n1-b ошибка=\"канал не поднялся\""});
    connectResult = {};
    clock.advance(seconds(10));
    ASSERT_TRUE(eventually([&] { return !pending(); }));
    // One failed start and the successful one after the 10 s tick; the failure did not end the
    // retries.
    EXPECT_EQ(callList().size(), 2u);
}

TEST_F(Startup, SwitchedOffOrAlreadyRunningEndsWithoutConnecting) {
    for (int round = 0; round < 2; ++round) {
        setMark("");
        // Reset for each round, so the wait below sees this round's first attempt and not the
        // previous round's.
        markReads = 0;
        app.setAutoconnect(true);
        startAutoconnect(app, links());
        // The first attempt found no network; the change waits until it has
        // ended, as a user action would, so that only the retry sees it.
        ASSERT_TRUE(eventually([&] { return markReads > 0 && clock.sleepers() == 1; })) << round;
        {
            // Attempts hold this lock from start to end, so the user's change and the new network
            // appear to the retry together. Were the mark set first, a retry could find the
            // network with the old setting and connect.
            std::lock_guard intent(app.startupIntentMu);
            if (round == 0) {
                app.setAutoconnect(false);
            } else {
                std::lock_guard lk(app.mu);
                app.running = true;
            }
            setMark("en0 192.168.1.10 192.168.1.1");
        }
        clock.advance(seconds(10));
        ASSERT_TRUE(eventually([&] { return !pending(); })) << round;
        EXPECT_TRUE(callList().empty()) << round;
    }
}

TEST_F(Startup, UserCancelWhilePending) {
    setMark("");
    startAutoconnect(app, links());
    clock.waitForSleepers(1);
    startAutoconnect(app, links());  // a second start while pending does nothing
    cancelStartupConnection(app);
    // The cancel clears the pending state itself, before the worker has been waited for.
    EXPECT_FALSE(pending());
    app.backgroundWorkers.wait();
    setMark("en0 192.168.1.10 192.168.1.1");
    // Three intervals with a network present: a ticker that outlived the cancel would connect
    // here.
    clock.advance(seconds(30));
    EXPECT_TRUE(callList().empty());
}

TEST_F(Startup, CancelDuringTheConnectionUndoesIt) {
    {
        std::lock_guard lk(mu);
        holdConnect = true;
    }
    startAutoconnect(app, links());
    {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return inConnect; });
    }
    // Must return while connectChannel is still blocked, because the hold is lifted only further
    // down by this same thread.
    cancelStartupConnection(app);  // the user pressed stop meanwhile
    {
        std::lock_guard lk(mu);
        holdConnect = false;
        cv.notify_all();
    }
    app.backgroundWorkers.wait();
    // The start went through after the cancel, so the attempt has to take its own connection down
    // again.
    EXPECT_EQ(callList(), (std::vector<std::string>{"start 1", "stop"}));
}

TEST_F(Startup, AttemptsHoldTheStartupIntentLock) {
    {
        std::lock_guard lk(mu);
        holdConnect = true;
    }
    startAutoconnect(app, links());
    {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return inConnect; });
    }
    // The attempt is parked inside connectChannel on another thread, so a successful try_lock
    // would mean that it runs without the lock.
    EXPECT_FALSE(app.startupIntentMu.try_lock()) << "a user action could interleave with the attempt";
    {
        std::lock_guard lk(mu);
        holdConnect = false;
        cv.notify_all();
    }
    ASSERT_TRUE(eventually([&] { return !pending(); }));
    // With the worker finished, the lock can no longer be in its hands when it is tried below.
    app.backgroundWorkers.wait();
    EXPECT_TRUE(app.startupIntentMu.try_lock());
    app.startupIntentMu.unlock();
}

TEST_F(Startup, ShutdownEndsAPendingAttempt) {
    std::stop_source background;
    // Set before the start, so that the attempt is tied to this stop source. The test then stops
    // the source and never calls cancelStartupConnection, so the worker has to clear the pending
    // state by itself.
    app.setBackgroundContext(background);
    setMark("");
    startAutoconnect(app, links());
    clock.waitForSleepers(1);
    background.request_stop();
    app.backgroundWorkers.wait();
    EXPECT_FALSE(pending());
    EXPECT_TRUE(callList().empty());
}

}  // namespace
}  // namespace velor
