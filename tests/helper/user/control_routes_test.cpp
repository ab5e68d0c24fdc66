/*
 * Drives the local control routes in process: a request is built by hand and dispatched through
 * the router, and the commands it causes go to a scripted service object in place of a daemon. The
 * fixture ties both sides together through the app's daemonRPC hook, so a test sets what the
 * service will answer, calls a route, then inspects the reply, the recorded commands, the journal
 * and the app's fields. Time comes from a manual clock. A response may carry an after step that
 * has to run once the reply is done, because connection routes keep a lock until then.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>

#include <map>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "helper/app.h"
#include "helper/daemon_client.h"
#include "helper/journal.h"
#include "helper/net/http_server.h"
#include "helper/user/connect.h"
#include "helper/user/control.h"
#include "tests/support/paths.h"
#include "tests/support/simroot.h"

namespace velor {
namespace {

// The password is derived from the id ("c0" gives "secret-c0"), so a channel starts with a
// credential and a test can see it vanish once the service's public list replaces the app's.
Channel channel(const std::string& id, const std::string& name) {
    Channel c;
    c.ID = id;
    c.Name = name;
    c.Type = "tls";
    c.Server = "198.51.100.7";
    c.Port = 443;
    c.Password = "secret-" + id;
    return c;
}

// A scripted system service behind the app's command seam.
struct FakeService {
    // Held while a command is served and while ops() copies names; tests set the scripted answers
    // directly between requests.
    std::mutex mu;
    // Commands in arrival order. A refused command is recorded too, one sent while the service is
    // missing is not.
    std::vector<Command> got;
    bool missing = false;
    // Sent in each successful reply together with persistent. Only "10" with persistent true
    // counts as a current service; "10" without it is reported as outdated.
    std::string version = "10";
    bool persistent = true;
    bool running = false;
    int64_t active = 0;
    bool protectedOn = false;
    std::vector<Channel> channels;
    std::map<std::string, std::string> refuse;  // op -> error text
    std::function<void(const Command&)> during;  // runs while a command is served

    // Returns a copy of the names, so the caller can compare them after the lock is gone.
    std::vector<std::string> ops() {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        for (const auto& c : got) out.push_back(c.Op);
        return out;
    }

    Result<Reply> serve(const Command& c) {
        // Runs before mu is taken, so the hook can change the app or call ops() without blocking
        // on this object.
        if (during) during(c);
        std::lock_guard lk(mu);
        if (missing) return fail("помощник не установлен");
        got.push_back(c);
        // Checked after recording and before the state changes: a refused start shows up in ops()
        // but leaves running and active as they were.
        if (auto it = refuse.find(c.Op); it != refuse.end()) return fail(it->second);
        // The comma joins both assignments under one condition, so a start sets the active index
        // along with the run state.
        if (c.Op == "start") running = true, active = c.Index;
        if (c.Op == "select") active = c.Index;
        if (c.Op == "stop") running = false;
        if (c.Op == "protection") protectedOn = c.Enabled;
        Reply r;
        r.OK = true;
        r.Version = version;
        r.PersistentCenterRoute = persistent;
        r.CenterRouting = persistent;
        r.Running = running;
        r.Active = active;
        r.Protected = protectedOn;
        // The list travels only in a status reply, and only in its public form; replies to other
        // commands have no channels.
        if (c.Op == "status") r.Channels = publicChannels(channels);
        return r;
    }
};

// Joins a real UserApp and Router to a FakeService. Both begin with the same three channels, so a
// difference seen in a test comes from what that test changed on one side.
class ControlRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        test::processSimRoot();  // tools the routes run act on the simulated Mac only
        app.stateDir = dir.path();
        app.log = Journal::open(dir / "logs", "helper");
        app.checks = std::make_shared<CheckLimiter>();
        app.engineSecret = std::string(48, 'a');
        // Valid indexes are 0 to 2, which makes 3 the first one outside the list.
        app.setChannels({channel("c0", "Первый"), channel("c1", "Второй"), channel("c2", "Третий")});
        // The lambda captures the fixture, so the command hook is only usable while svc is alive.
        app.daemonRPC = [this](const Command& c) { return svc.serve(c); };
        svc.channels = *app.channels();
        registerControlRoutes(app, router);
    }

    // Splits the target as a server would: "/connect?i=2" becomes path "/connect" and query i=2.
    // Without a question mark find gives npos, and substr(0, npos) keeps the whole target as the
    // path.
    http::Response call(const std::string& method, const std::string& target,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
        http::Request r;
        r.method = method;
        r.target = target;
        auto q = target.find('?');
        r.path = target.substr(0, q);
        if (q != std::string::npos) r.query = http::parseQuery(target.substr(q + 1));
        r.headers = std::move(headers);
        http::Response res = router.dispatch(r);
        // Does the step that follows writing the reply. Skipping it after a connection route would
        // leave startupIntentMu locked for the next request.
        if (res.after) res.after();
        return res;
    }

    // Goes through the route, so each use also sends a "status" command that ends up in svc.got.
    nlohmann::json status() {
        auto res = call("GET", "/status");
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.contentType, "application/json");
        return nlohmann::json::parse(res.body);
    }

    std::string journalText() {
        std::string all;
        for (const auto& f : journalFiles(dir / "logs")) all += test::readFile(f.path);
        return all;
    }

    // Changes both sides alike. A status read takes the run state from the service, so a value set
    // only in the app would be overwritten by the next one.
    void setRunning(bool on, int active) {
        std::lock_guard lk(app.mu);
        app.running = on;
        app.active = active;
        svc.running = on;
        svc.active = active;
    }

    ManualClock clk;
    // Built from clk, so clk has to be declared above it.
    ScopedClock scoped{clk};
    // Declared before app so that the directory is removed only after the app, whose state and
    // journal live in it, is destroyed.
    test::TempDir dir;
    UserApp app;
    FakeService svc;
    http::Router router;
};

// The app starts with three channels and the service reports two others, so the names and the
// active index in the answer can only come from the service.
TEST_F(ControlRoutes, StatusReflectsTheService) {
    svc.channels = {channel("center-1", "Центр"), channel("center-2", "Запас")};
    svc.running = true;
    svc.active = 1;
    svc.protectedOn = true;
    auto j = status();
    EXPECT_EQ(j["helper"], true);
    EXPECT_EQ(j["helper_outdated"], false);
    EXPECT_EQ(j["center_routing"], true);
    EXPECT_EQ(j["running"], true);
    EXPECT_EQ(j["active"], 1);
    EXPECT_EQ(j["protected"], true);
    EXPECT_EQ(j["channels"], nlohmann::json::array({"Центр", "Запас"}));
    // One zero for each channel in the service's list: two, although the app held three before the
    // request.
    EXPECT_EQ(j["best_bps"], nlohmann::json::array({0, 0}));
    EXPECT_EQ(j["allow_server_selection"], false);
    EXPECT_EQ(j["message"], "");
    // The service's copies carry no credentials.
    EXPECT_TRUE((*app.channels())[0].Password.empty());
}

// A current version with a persistent route makes the helper usable, the same version without it
// is outdated, and another version is neither usable nor called outdated.
TEST_F(ControlRoutes, StatusOfServiceVersions) {
    struct Case {
        std::string version;
        bool persistent;
        bool helper, outdated;
    } cases[] = {{"10", true, true, false}, {"10", false, false, true}, {"8", true, false, false}};
    for (const auto& c : cases) {
        svc.version = c.version;
        svc.persistent = c.persistent;
        // Both lists are set again in each round, because a round with a current service leaves
        // its list in the app.
        app.setChannels({channel("c0", "Первый")});
        svc.channels = {channel("x", "Чужой")};
        auto j = status();
        EXPECT_EQ(j["helper"], c.helper) << c.version << c.persistent;
        EXPECT_EQ(j["helper_outdated"], c.outdated) << c.version << c.persistent;
        // Only a current service's list replaces ours.
        EXPECT_EQ(j["channels"][0] == "Чужой", c.helper) << c.version << c.persistent;
    }
}

TEST_F(ControlRoutes, MissingServiceShowsInMessageUntilItAnswers) {
    svc.missing = true;
    auto j = status();
    EXPECT_EQ(j["helper"], false);
    EXPECT_EQ(j["running"], false);
    EXPECT_EQ(j["message"], "помощник не установлен");
    svc.missing = false;
    // One successful answer is enough to clear the text; no action by the user is needed.
    EXPECT_EQ(status()["message"], "");
}

TEST_F(ControlRoutes, ActiveBeyondTheListIsIgnored) {
    setRunning(false, 2);
    svc.active = 7;
    // Index 7 does not fit a list of three, so the app's own 2 is reported instead.
    EXPECT_EQ(status()["active"], 2);
    // Also when the service's list is shorter than the index it reports.
    svc.channels = {channel("a", "A")};
    // With one channel, index 1 is just past the end. The kept index stays 2 and is not clamped to
    // the shorter list.
    svc.active = 1;
    EXPECT_EQ(status()["active"], 2);
}

TEST_F(ControlRoutes, ConnectStartsTheActiveChannel) {
    setRunning(false, 1);
    auto res = call("POST", "/connect");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "ok");
    // The service is asked for its status before it is told to start, which is why the start
    // command is at position 1 in got.
    EXPECT_EQ(svc.ops(), (std::vector<std::string>{"status", "start"}));
    EXPECT_EQ(svc.got[1].Index, 1);
    EXPECT_EQ(svc.got[1].Secret, app.engineSecret);
    EXPECT_EQ(app.rememberedChannel(), 1);
    auto j = status();
    EXPECT_EQ(j["running"], true);
    EXPECT_EQ(j["active"], 1);
    EXPECT_NE(journalText().find("подключение_по_кнопке канал=c1 без_перезапуска=false"), std::string::npos);
}

// The mere presence of i is refused, even with an empty value or no equals sign. The refusal comes
// before a command is sent or the button press is journalled.
TEST_F(ControlRoutes, ConnectWithAnIndexNeedsServerSelection) {
    for (const char* target : {"/connect?i=2", "/connect?i=", "/connect?i"}) {
        auto res = call("POST", target);
        EXPECT_EQ(res.status, 403) << target;
        EXPECT_EQ(res.body, "ручной выбор сервера недоступен\n") << target;
    }
    EXPECT_TRUE(svc.ops().empty());
    EXPECT_EQ(journalText().find("подключение_по_кнопке"), std::string::npos);
}

TEST_F(ControlRoutes, FailuresReachTheUserInPlainWords) {
    struct Case {
        std::string target;
        std::string op;
        std::string error;
        std::string shown;
    } cases[] = {
        {"/connect", "start", "dial unix: connection refused", "канал не запущен"},
        {"/connect", "start", "сначала примените подтверждённый профиль центра",
         "сначала примените подтверждённый профиль центра"},
        {"/stop", "stop", "read: EOF", "сервер закрыл соединение"},
    };
    for (const auto& c : cases) {
        // Replaces the previous row's refusal, so only the named op fails and the status call
        // below still succeeds.
        svc.refuse = {{c.op, c.error}};
        auto res = call("POST", c.target);
        EXPECT_EQ(res.status, 502) << c.error;
        EXPECT_EQ(res.body, c.shown + "\n") << c.error;
        // The service answers this status normally, yet the text stays: a good status read does
        // not wipe the error of a failed action, unlike the text about a missing service.
        EXPECT_EQ(status()["message"], c.shown) << c.error;
    }
}

TEST_F(ControlRoutes, AnotherProtocolGetsNothingButStatus) {
    setRunning(true, 0);
    svc.version = "8";
    for (const char* target : {"/stop", "/connect", "/protection?on=1"}) {
        auto res = call("POST", target);
        EXPECT_GE(res.status, 400) << target;
        EXPECT_EQ(res.body, "обновите системный помощник перед управлением соединением\n") << target;
    }
    // The version is learnt from the status reply, so no start, stop or protection command may
    // follow it.
    for (const auto& op : svc.ops()) EXPECT_EQ(op, "status");
    // A stop clears the local run state whatever the service said.
    std::lock_guard lk(app.mu);
    EXPECT_FALSE(app.running);
}

TEST_F(ControlRoutes, ConnectRemembersTheChannelItAskedFor) {
    // The list is replaced while the service starts the engine.
    svc.during = [this](const Command& c) {
        if (c.Op == "start") app.setChannels({channel("n0", "Новый"), channel("c0", "Первый")});
    };
    ASSERT_TRUE(connectChannel(app, 0).has_value());
    State s = app.loadState();
    // After the swap "c0" is at index 1 and index 0 is "n0". Resolving the index once the start
    // had returned would save the wrong channel, so the id must be taken beforehand.
    EXPECT_EQ(s.Channel, "c0");
}

// Tries both ends of the range, -1 and 3 for a list of three. The check is local, so not even a
// status command goes out.
TEST_F(ControlRoutes, ConnectOutsideTheListAsksNobody) {
    Status st = connectChannel(app, -1);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "канал не найден");
    EXPECT_FALSE(connectChannel(app, 3).has_value());
    EXPECT_TRUE(svc.ops().empty());
}

TEST_F(ControlRoutes, SpeedCheckLimitAndStatusWait) {
    // Does not use up the allowed check: the next one at the same clock time gets 502, not 429.
    auto notRunning = call("POST", "/check");
    EXPECT_EQ(notRunning.status, 409);
    EXPECT_EQ(notRunning.body, "канал не подключён\n");

    setRunning(true, 0);
    auto first = call("POST", "/check");
    EXPECT_EQ(first.status, 502);  // no meter yet: the measurement fails plainly
    // The failed measurement above still opened the five-second window, so after three seconds two
    // remain.
    clk.advance(seconds(3));
    auto second = call("POST", "/check");
    EXPECT_EQ(second.status, 429);
    EXPECT_EQ(second.body, "повторить через 2 с\n");
    auto j = status();
    EXPECT_EQ(j["check_wait_ms"], 2000);
    // The window's full length, shown only while there is a wait; it drops to 0 with the wait
    // below.
    EXPECT_EQ(j["check_total_ms"], 5000);
    EXPECT_EQ(j["check_next_ms"], 5000);
    // Three plus two seconds reaches the end of the window exactly, and that moment already counts
    // as free.
    clk.advance(seconds(2));
    j = status();
    EXPECT_EQ(j["check_wait_ms"], 0);
    EXPECT_EQ(j["check_total_ms"], 0);
}

TEST_F(ControlRoutes, SpeedIsRecordedOnlyForTheChannelMeasured) {
    setRunning(true, 1);
    // The index and the id are both passed, so the result can be matched against the channel that
    // is active now.
    auto ok = recordSpeedCheck(app, 1, "c1", 80'000'000);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->channel, "Второй");
    EXPECT_EQ(ok->bps, 80'000'000);
    EXPECT_EQ(app.bestSpeeds(), (std::vector<int64_t>{0, 80'000'000, 0}));

    const std::string changed = "сервер сменился во время проверки; повторите замер";
    // Another channel became active, the list moved under the index, the engine stopped.
    auto other = recordSpeedCheck(app, 0, "c0", 1);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message, changed);
    app.setChannels({channel("c9", "Другой"), channel("c8", "Ещё")});
    // Index 1 is still active but now holds "c8", so the id no longer matches.
    auto moved = recordSpeedCheck(app, 1, "c1", 1);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message, changed);
    app.setChannels({channel("c0", "a")});
    // Only one channel is left, so index 1 is outside the list and must be refused without being
    // read.
    auto gone = recordSpeedCheck(app, 1, "c1", 1);
    ASSERT_FALSE(gone);
    setRunning(false, 1);
    EXPECT_FALSE(recordSpeedCheck(app, 1, "c1", 1));
}

// An install must know which running channel to restore afterwards. The first three rows stop with
// 409 because that channel cannot be determined or restored; in the last nothing runs, so the
// installer is reached.
TEST_F(ControlRoutes, InstallRefusals) {
    const std::vector<Channel> three{channel("c0", "a"), channel("c1", "b"), channel("c2", "c")};
    struct Case {
        const char* what;
        bool running;
        int active;         // the user helper's own
        int serviceActive;  // what the service answers
        std::vector<Channel> serviceList;
        int status;
        std::string body;
        bool installerCalled;
    } cases[] = {
        {"active outside the list on both sides", true, 5, 5, {channel("c0", "a")}, 409,
         "не удалось определить действующий канал; установка остановлена", false},
        // The service's answer counts, not the index the user helper kept.
        {"the service runs a channel outside its list", true, 0, 9, three, 409,
         "не удалось определить действующий канал; установка остановлена", false},
        {"provider channel without an account", true, 0, 0, {channel("center-7", "a")}, 409,
         "нет входа для восстановления профиля", false},
        // Nothing to keep: the installer is called at once, and the prompt
        // nobody answers in the simulated Mac is cancelled.
        {"nothing runs", false, 0, 0, {channel("c0", "a")}, 403, "установка отменена", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        svc.channels = c.serviceList;
        setRunning(c.running, c.active);
        // Has to follow setRunning, which writes the same index to both sides; in the second row
        // the app keeps 0 while the service answers 9.
        svc.active = c.serviceActive;
        std::string before = journalText();
        auto res = call("POST", "/install");
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body + "\n");
        // Searches only the text this row added, since the journal keeps the entries of earlier
        // rows.
        bool installerRan = journalText().substr(before.size()).find("установка_помощника") != std::string::npos;
        EXPECT_EQ(installerRan, c.installerCalled);
        std::lock_guard lk(app.mu);
        EXPECT_EQ(app.active, c.active) << "an index outside the list is not stored";
    }
}

TEST_F(ControlRoutes, AutoconnectSwitchAndCancel) {
    int cancelled = 0;
    // Arms a counting cancel hook, standing for an automatic start that is still waiting.
    auto pending = [&] {
        std::lock_guard lk(app.mu);
        app.startupCancel = [&] { ++cancelled; };
    };
    auto intent = dir / "update-intent.json";

    auto on = call("GET", "/autoconnect?on=1");
    EXPECT_EQ(on.status, 200);
    EXPECT_TRUE(app.autoconnectWanted());
    EXPECT_TRUE(status()["autoconnect"].get<bool>());

    test::writeFile(intent, "{}");
    pending();
    // "true" is read as off, so this request turns autoconnect off, cancels the waiting start and
    // removes the intent file.
    auto off = call("POST", "/autoconnect?on=true");  // only "1" means on
    EXPECT_EQ(off.status, 200);
    EXPECT_FALSE(app.autoconnectWanted());
    EXPECT_EQ(cancelled, 1);
    EXPECT_NE(::access(intent.c_str(), F_OK), 0);

    // The switch accepts GET, but cancelling requires POST.
    EXPECT_EQ(call("GET", "/autoconnect/cancel").status, 405);
    test::writeFile(intent, "{}");
    pending();
    auto cancel = call("POST", "/autoconnect/cancel");
    EXPECT_EQ(cancel.status, 204);
    EXPECT_EQ(cancel.body, "");
    EXPECT_EQ(cancelled, 2);
    EXPECT_NE(::access(intent.c_str(), F_OK), 0);
    std::lock_guard lk(app.mu);
    // The hook is dropped after use, so a later cancel cannot call it a second time.
    EXPECT_FALSE(app.startupCancel);
}

TEST_F(ControlRoutes, ConnectAndStopDropTheUpdateIntentAndCountTheAction) {
    auto intent = dir / "update-intent.json";
    test::writeFile(intent, "{}");
    svc.during = [this](const Command& c) {
        if (c.Op == "start") {
            // Taking this lock inside the service call also shows that the route does not hold it
            // while waiting for the service; otherwise the request would hang here.
            std::lock_guard lk(app.updateIntentMu);
            EXPECT_EQ(app.updateManualActive, 1);
        }
    };
    EXPECT_EQ(call("POST", "/connect").status, 200);
    // A nonzero result from access means the file is gone.
    EXPECT_NE(::access(intent.c_str(), F_OK), 0);
    std::lock_guard lk(app.updateIntentMu);
    // The count covers only the duration of the action: 1 during the start, 0 once the request has
    // finished.
    EXPECT_EQ(app.updateManualActive, 0);
    EXPECT_GE(app.updateIntentGeneration, 2u);
}

TEST_F(ControlRoutes, ProtectionSwitch) {
    svc.refuse = {{"protection", "отключите соединение перед изменением защиты"}};
    auto refused = call("POST", "/protection?on=1");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "отключите соединение перед изменением защиты\n");
    svc.refuse.clear();
    auto on = call("POST", "/protection?on=1");
    EXPECT_EQ(on.status, 204);
    // Guards the size() - 2 below, which would wrap around on a shorter list.
    ASSERT_GE(svc.got.size(), 2u);
    // A reference into got, so no further command may be sent while it is in use: growing the
    // vector could move its elements.
    const Command& sent = svc.got[svc.got.size() - 2];  // then the status that follows it
    EXPECT_EQ(sent.Op, "protection");
    EXPECT_TRUE(sent.Enabled);
    EXPECT_EQ(svc.got.back().Op, "status");
    {
        std::lock_guard lk(app.mu);
        EXPECT_TRUE(app.protectedOn);
    }
    EXPECT_EQ(call("GET", "/protection?on=1").status, 405);
}

TEST_F(ControlRoutes, ConnectionRoutesHoldTheIntentLockUntilWritten) {
    http::Request r;
    r.method = "POST";
    r.path = "/stop";
    // Dispatched directly because call() would run the after step at once and hide the state in
    // between.
    http::Response res = router.dispatch(r);
    // Tries the lock from another thread, since a thread that already owns a std::mutex may not
    // call try_lock on it. The helper thread unlocks what it took, so the probe leaves no trace.
    auto freeElsewhere = [this] {
        bool got = false;
        std::thread([&] {
            got = app.startupIntentMu.try_lock();
            if (got) app.startupIntentMu.unlock();
        }).join();
        return got;
    };
    EXPECT_FALSE(freeElsewhere());
    // The reply is ready but not yet written at this point; the lock is released only by this
    // step.
    ASSERT_TRUE(res.after);
    res.after();
    EXPECT_TRUE(freeElsewhere());
}

}  // namespace
}  // namespace velor

namespace velor {
namespace {

TEST_F(ControlRoutes, ExportAndClearLogs) {
    std::string to = dir / "out.zip";
    auto exported = call("POST", "/export?to=" + to);
    ASSERT_EQ(exported.status, 200) << exported.body;
    EXPECT_EQ(exported.contentType, "application/json");
    EXPECT_EQ(nlohmann::json::parse(exported.body)["path"], to);
    EXPECT_TRUE(std::filesystem::exists(to));
    EXPECT_NE(journalText().find("выгрузка_журналов файл="), std::string::npos);

    test::writeFile(dir / "сбой-1.txt", "x");
    auto cleared = call("POST", "/clear-logs");
    EXPECT_EQ(cleared.status, 204);
    // Clearing covers both sides: the service is told to clear its logs, and the app removes its
    // own files, the "сбой-1.txt" planted above among them.
    EXPECT_EQ(svc.ops().back(), "clear_logs");
    EXPECT_FALSE(std::filesystem::exists(dir / "сбой-1.txt"));

    svc.refuse = {{"clear_logs", "read: EOF"}};
    auto refused = call("POST", "/clear-logs");
    EXPECT_EQ(refused.status, 500);
    // The raw "read: EOF" is turned into plain words here as well, while the journal notes that
    // the service's logs remain.
    EXPECT_EQ(refused.body, "сервер закрыл соединение\n");
    EXPECT_NE(journalText().find("журналы_службы_не_очищены"), std::string::npos);
}

}  // namespace
}  // namespace velor
