// The connection intent across an update, on the manual clock: its validity,
// the route that records it (the generation check included), the update stop,
// and the restore at the next start.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "common/read_file.h"
#include "helper/update/intent.h"
#include "helper/update/update.h"
#include "helper/update/updater.h"
#include "tests/support/http_request.h"
#include "tests/support/process.h"
#include "tests/support/release_maker.h"
#include "tests/update/updater_support.h"

namespace velor {
namespace {

const std::chrono::milliseconds kWait{20000};  // a bound of real time for what another thread or process does

using http::Response;

// The same instant as kNowSec in the clock's own type. The two have to change together, along with
// the literal 1800000900 in the expected JSON, which is this time plus 900 seconds.
const SysTime kIntentNow = SysTime(std::chrono::seconds(1'800'000'000));
const int64_t kNowSec = 1'800'000'000;
// The capability the fixture's updater accepts. Tests use 64 letters "d" for one of equal length
// that must be refused.
const std::string kIntentCap(64, 'c');
const int64_t kUID = static_cast<int64_t>(::getuid());

// Pins the window: an intent holds while now < Expires <= now + 900. So kNowSec + 1 and kNowSec +
// 900 pass, while kNowSec and kNowSec + 901 fail.
TEST(UpdateIntent, Validity) {
    updateConnectionIntent base{true, 13, kUID, "center-n1-a", kNowSec + 900};
    struct Case {
        const char* name;
        std::function<void(updateConnectionIntent&)> change;
        bool valid;
    } cases[] = {
        {"as written", [](auto&) {}, true},
        {"ends in a second", [](auto& i) { i.Expires = kNowSec + 1; }, true},
        {"expires now", [](auto& i) { i.Expires = kNowSec; }, false},
        {"expired", [](auto& i) { i.Expires = kNowSec - 1; }, false},
        {"ends too far ahead", [](auto& i) { i.Expires = kNowSec + 901; }, false},
        {"another build", [](auto& i) { i.Build = 14; }, false},
        {"another user", [](auto& i) { i.UID = kUID + 1; }, false},
        {"no channel", [](auto& i) { i.Channel.clear(); }, false},
        {"not running is still valid (the restore asks for running itself)", [](auto& i) { i.Running = false; }, true},
    };
    for (const auto& c : cases) {
        // Each case changes a fresh copy, so one fault cannot hide or cause another.
        auto in = base;
        c.change(in);
        EXPECT_EQ(validUpdateIntent(in, 13, kUID, kIntentNow), c.valid) << c.name;
    }
    // Compares exact text, so key order and the absence of spaces are fixed along with the values.
    EXPECT_EQ(encodeUpdateIntent(base),
              "{\"running\":true,\"build\":13,\"uid\":" + std::to_string(kUID) +
                  ",\"channel\":\"center-n1-a\",\"expires\":1800000900}");
}

// Calls the route's handler directly, with a scripted feed and service behind it, on a clock that
// moves only when a test moves it.
class IntentRoute : public ::testing::Test {
protected:
    void SetUp() override {
        u = test::directUpdater(env);
        // The answer is built at each call from the release member as it then is. A test can
        // therefore edit release and prepare again to change what the feed offers.
        env.provider.answer = [this](const test::SeamProvider::Call&) -> Result<std::string> {
            return test::releaseMetadata(release, now()).dump();
        };
        // The route confirms a build against what this call has learned, so it has to succeed
        // before any request is posted.
        ASSERT_TRUE(u->prepare(false));
    }
    // The valid capability is the default; a test that passes {} sends no header at all.
    Response post(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {
                                               {"X-Velor-Update-Session", kIntentCap}}) {
        return handleUpdateIntent(env.app, test::makeRequest("POST", "/updates/intent", std::move(headers), body));
    }
    std::string intentPath() const { return env.dir / "update-intent.json"; }
    bool intentExists() const { return ::access(intentPath().c_str(), F_OK) == 0; }

    // Declared before the environment and updater: the manual clock is in force before they are
    // built, and, as members are destroyed in reverse order, still there while they are taken
    // down.
    ManualClock clock{kIntentNow};
    ScopedClock installed{clock};
    test::UpdaterEnv env;
    std::shared_ptr<AppUpdater> u;
    test::Release release = test::sampleRelease();
};

TEST_F(IntentRoute, RecordsTheActiveChannel) {
    // The service reports its active channel by number, but the file must hold the id, here
    // "center-n2-b", which is what the restore looks up later.
    env.service.change([](Reply& r) {
        r.Active = 1;
        r.Running = true;
    });
    // The unknown key is there to show that extra fields do not spoil the request.
    Response res = post("{\"build\":13,\"extra\":[1]}");
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, "null\n");
    EXPECT_EQ(res.contentType, "application/json");
    auto file = readOwnFileUpTo(intentPath(), 4096);
    ASSERT_TRUE(file);
    // The build is the offered 13, not the running 12, because the next version is the one that
    // will read the file. Expiry is 1800000000 + 900.
    EXPECT_EQ(*file, "{\"running\":true,\"build\":13,\"uid\":" + std::to_string(kUID) +
                         ",\"channel\":\"center-n2-b\",\"expires\":1800000900}");
    struct stat st{};
    ASSERT_EQ(::stat(intentPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The cases go by what refuses them: 401 for the capability, 400 for a body without a usable
// build, 403 for a build the feed does not confirm.
TEST_F(IntentRoute, Refusals) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string reply;
    } cases[] = {
        {"no header", "{\"build\":13}", {}, 401, "доступ запрещён\n"},
        {"another capability", "{\"build\":13}", {{"X-Velor-Update-Session", std::string(64, 'd')}}, 401,
         "доступ запрещён\n"},
        {"not JSON", "build=13", {{"X-Velor-Update-Session", kIntentCap}}, 400, "неверный запрос\n"},
        {"an array", "[13]", {{"X-Velor-Update-Session", kIntentCap}}, 400, "неверный запрос\n"},
        {"no build", "{}", {{"X-Velor-Update-Session", kIntentCap}}, 400, "неверный запрос\n"},
        {"a build as text", "{\"build\":\"13\"}", {{"X-Velor-Update-Session", kIntentCap}}, 400, "неверный запрос\n"},
        {"a fractional build", "{\"build\":13.5}", {{"X-Velor-Update-Session", kIntentCap}}, 400, "неверный запрос\n"},
        {"past the first 1024 bytes", "{\"pad\":\"" + std::string(1020, 'x') + "\",\"build\":13}",
         {{"X-Velor-Update-Session", kIntentCap}}, 400, "неверный запрос\n"},
        {"this build", "{\"build\":12}", {{"X-Velor-Update-Session", kIntentCap}}, 403, "выпуск не подтверждён\n"},
        {"a build the feed does not name", "{\"build\":14}", {{"X-Velor-Update-Session", kIntentCap}}, 403,
         "выпуск не подтверждён\n"},
    };
    // In the padded case the opening {"pad":" takes 8 bytes and the filler 1020, so "build" starts
    // beyond byte 1024. Cut there, the text is no longer valid JSON, hence 400 and not a late
    // success.
    for (const auto& c : cases) {
        Response res = post(c.body, c.headers);
        EXPECT_EQ(res.status, c.status) << c.name;
        EXPECT_EQ(res.body, c.reply) << c.name;
        // Checked after each case, since a refusal must not leave an intent that a later stop or
        // restore could act on.
        EXPECT_FALSE(intentExists()) << c.name;
    }

    env.service.reachable = false;
    Response res = post("{\"build\":13}");
    EXPECT_EQ(res.status, 400);
    // This error comes as a JSON object, unlike the plain text of the refusals above.
    EXPECT_EQ(res.body, "{\"error\":\"" + std::string(kUpdateNeedsService) + "\"}\n");
    env.service.reachable = true;

    // A permission without an offer confirms nothing.
    release.decision = "current";
    // prepare still succeeds, but there is no archive left to offer. Build 13, which the same feed
    // confirmed before, is now refused.
    release.archives.clear();
    ASSERT_TRUE(u->prepare(false));
    EXPECT_EQ(post("{\"build\":13}").status, 403);
    // With the capability cleared, an empty header would equal it. The request must still be
    // refused, so an empty capability matches nothing.
    u->capability.clear();
    EXPECT_EQ(post("{\"build\":13}", {{"X-Velor-Update-Session", ""}}).status, 401);
}

TEST_F(IntentRoute, AManualActionMeanwhileWins) {
    // A connect or stop that starts while the request waits for the service.
    std::function<void()> end;
    // The hook runs inside the handler's call to the service, which places the manual action
    // exactly between the start of the request and its end. The guard on end keeps a repeated
    // service call from starting a second action.
    env.service.during = [&] {
        if (!end) end = beginUpdateManualAction(env.app);
    };
    Response res = post("{\"build\":13}");
    EXPECT_EQ(res.status, 409);
    EXPECT_EQ(res.body, "подключение изменено пользователем\n");
    // Without the hook the next request meets an action that began earlier and has not ended, and
    // gets the same 409.
    env.service.during = nullptr;
    // While it is still in progress.
    EXPECT_EQ(post("{\"build\":13}").status, 409);
    // Ending the action lifts the block for later requests; the refused ones have to be sent
    // again.
    end();
    EXPECT_EQ(post("{\"build\":13}").status, 200);
    EXPECT_TRUE(intentExists());

    // One that ends while the request waits.
    auto end2 = beginUpdateManualAction(env.app);
    EXPECT_FALSE(intentExists()) << "a manual action deletes the intent";
    // When the service replies, no action is in progress any more, yet the request must lose. A
    // check of the in-progress state alone, made after the wait, would let it through.
    env.service.during = [&] { end2(); };
    EXPECT_EQ(post("{\"build\":13}").status, 409);
    env.service.during = nullptr;
    EXPECT_EQ(post("{\"build\":13}").status, 200);
    clearUpdateIntent(env.app);
    EXPECT_FALSE(intentExists());
}

// The update may stop the connection only with the right capability, "update" as the first reason,
// and a valid recorded intent for an offered newer build. The test breaks these one at a time.
TEST_F(IntentRoute, TheUpdateStop) {
    // Records the intent that the first checks depend on; the stop has nothing to rely on without
    // it.
    ASSERT_EQ(post("{\"build\":13}").status, 200);
    auto stop = [&](const std::string& target, std::vector<std::pair<std::string, std::string>> headers) {
        return updateStopAllowed(env.app, test::makeRequest("POST", target, std::move(headers)));
    };
    const std::vector<std::pair<std::string, std::string>> header = {{"X-Velor-Update-Session", kIntentCap}};
    EXPECT_TRUE(stop("/stop?reason=update", header));
    EXPECT_FALSE(stop("/stop?reason=update", {})) << "without the header";
    EXPECT_FALSE(stop("/stop?reason=update", {{"X-Velor-Update-Session", std::string(64, 'd')}}));
    EXPECT_FALSE(stop("/stop", header));
    // A repeated parameter is settled by its first value, so quit followed by update is refused
    // while the reverse order passes.
    EXPECT_FALSE(stop("/stop?reason=quit&reason=update", header)) << "the first value decides";
    EXPECT_TRUE(stop("/stop?reason=update&reason=quit", header));
    {
        // The stream is a temporary, closed at the end of the statement, so the text is on disk
        // before the next check reads it. Build 12 is the one already running.
        std::ofstream(env.dir / "update-intent.json", std::ios::trunc)
            << encodeUpdateIntent({true, 12, kUID, "center-n1-a", kNowSec + 900});
    }
    EXPECT_FALSE(stop("/stop?reason=update", header)) << "an intent for this build";
    {
        std::ofstream(env.dir / "update-intent.json", std::ios::trunc)
            << encodeUpdateIntent({true, 13, kUID + 1, "center-n1-a", kNowSec + 900});
    }
    EXPECT_FALSE(stop("/stop?reason=update", header)) << "another user's intent";
    {
        std::ofstream(env.dir / "update-intent.json", std::ios::trunc) << "{";
    }
    EXPECT_FALSE(stop("/stop?reason=update", header)) << "an intent that does not decode";
    {
        // A good intent makes the stop pass again: the refusals came from the file's content at
        // that moment and left nothing behind. Asking does not consume the file either.
        std::ofstream(env.dir / "update-intent.json", std::ios::trunc)
            << encodeUpdateIntent({true, 13, kUID, "center-n1-a", kNowSec + 900});
    }
    EXPECT_TRUE(stop("/stop?reason=update", header));
    // Brings the clock exactly to Expires, where the intent is already over; a comparison that
    // included the last second would still allow the stop.
    clock.advance(std::chrono::seconds(900));
    EXPECT_FALSE(stop("/stop?reason=update", header)) << "at its expiry";
}

Channel ch(const std::string& id) {
    Channel c;
    c.ID = id;
    c.Name = id;
    c.Type = "quic";
    return c;
}

class Restore : public ::testing::Test {
protected:
    // The order of the two channels matters: "center-n1-b" has index 1, which is why the expected
    // call reads "start 1".
    Restore() {
        app.stateDir = dir.path();
        app.setChannels({ch("center-n1-a"), ch("center-n1-b")});
        app.setBackgroundContext(std::stop_source());
    }
    // The background work uses links that point into this fixture, so it is cancelled and waited
    // for while the members still exist. Waiting without cancelling could hang, because nobody
    // moves the manual clock any more.
    ~Restore() override {
        cancelStartupConnection(app);
        app.cancelBackground();
        app.backgroundWorkers.wait();
    }
    void write(const updateConnectionIntent& in) { write(encodeUpdateIntent(in)); }
    // Truncates whatever was there; the temporary stream closes before the function returns, so
    // the restore reads complete text.
    void write(const std::string& text) { std::ofstream(dir / "update-intent.json", std::ios::trunc) << text; }
    bool exists() const { return ::access((dir / "update-intent.json").c_str(), F_OK) == 0; }
    // A valid intent as the updated program finds it: build 12 is the one now starting. The
    // default channel is the second in the list, so connecting the first by mistake would show.
    updateConnectionIntent intent(const std::string& channel = "center-n1-b") const {
        return {true, 12, kUID, channel, kNowSec + 900};
    }

    // Stands in for the service: serviceRunning is its state, calls records what it was asked to
    // do, and syncs counts how often its state was read.
    intentLinks links() {
        intentLinks l;
        l.sync = [this] {
            ++syncs;
            std::lock_guard lk(app.mu);
            app.running = serviceRunning.load();
        };
        // An empty mark means that there is no default route yet. The test thread changes it while
        // the restore reads it, hence the lock.
        l.startup.egressMark = [this] {
            std::lock_guard lk(mu);
            return mark;
        };
        l.startup.connectChannel = [this](int i) -> Status {
            {
                std::lock_guard lk(mu);
                // Recorded before onConnect runs, so a "stop" caused by what the hook does comes
                // after its "start". The lock is released first, because the disconnect that may
                // follow needs it too.
                calls.push_back("start " + std::to_string(i));
            }
            if (onConnect) onConnect();
            serviceRunning = true;
            return {};
        };
        l.startup.disconnect = [this] {
            std::lock_guard lk(mu);
            calls.push_back("stop");
            serviceRunning = false;
            return Status{};
        };
        return l;
    }
    std::vector<std::string> callList() {
        std::lock_guard lk(mu);
        return calls;
    }
    // The startup slot is filled while an attempt is pending and emptied when it ends, which makes
    // it the sign that the restore has finished.
    bool pending() {
        std::lock_guard lk(app.mu);
        return static_cast<bool>(app.startupCancel);
    }
    // One second of the clock once the retry ticker and the expiry wait are
    // both asleep, then until the next attempt has asked the service.
    bool tick() {
        // Read before the clock moves; read afterwards, it could already include the new attempt
        // and the wait would never end well.
        int before = syncs.load();
        // A thread that fell asleep only after the advance would count its second from the later
        // time, and the tick would be lost on it.
        if (!test::within(kWait, [&] { return clock.sleepers() >= 2; })) return false;
        clock.advance(std::chrono::seconds(1));
        return test::within(kWait, [&] { return syncs.load() > before; });
    }

    ManualClock clock{kIntentNow};
    ScopedClock use{clock};
    test::TempDir dir;
    UserApp app;
    std::mutex mu;
    std::vector<std::string> calls;
    std::string mark = "en0 192.168.1.10 192.168.1.1";
    // Atomic because the restore's background thread and the test both touch these.
    std::atomic<bool> serviceRunning{false};
    std::atomic<int> syncs{0};
    std::function<void()> onConnect;
};

// Consumed whether usable or not: a faulty file left in place would be met again at each start.
TEST_F(Restore, AFaultyIntentIsConsumedAndRestoresNothing) {
    auto base = intent();
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"undecodable", "{\"running\":true,"},
        {"not an object", "[]"},
        {"a build of text", "{\"running\":true,\"build\":\"12\",\"uid\":0,\"channel\":\"c\",\"expires\":1}"},
        {"another build", encodeUpdateIntent({true, 13, kUID, "center-n1-b", kNowSec + 900})},
        {"another user", encodeUpdateIntent({true, 12, kUID + 1, "center-n1-b", kNowSec + 900})},
        {"expired", encodeUpdateIntent({true, 12, kUID, "center-n1-b", kNowSec})},
        {"expiring too far ahead", encodeUpdateIntent({true, 12, kUID, "center-n1-b", kNowSec + 901})},
        {"no channel", encodeUpdateIntent({true, 12, kUID, "", kNowSec + 900})},
        {"not running", encodeUpdateIntent({false, 12, kUID, "center-n1-b", kNowSec + 900})},
    };
    // "not running" passes validUpdateIntent, so its refusal here is the restore's own check. The
    // two expiry cases sit just outside the allowed window, at 0 and 901 seconds.
    for (const auto& c : cases) {
        write(c.text);
        EXPECT_FALSE(restoreUpdateIntent(app, links(), "12")) << c.name;
        EXPECT_FALSE(exists()) << c.name;
        EXPECT_FALSE(pending()) << c.name;
    }
    EXPECT_FALSE(restoreUpdateIntent(app, links(), "12")) << "no file";
    write(base);
    // The intent itself is good here. "012" is not accepted as a build number because of its
    // leading zero, and the file is removed all the same.
    EXPECT_FALSE(restoreUpdateIntent(app, links(), "012")) << "an invalid build setting";
    EXPECT_FALSE(exists());
    EXPECT_TRUE(callList().empty());
}

TEST_F(Restore, TheRunningConnectionIsKept) {
    serviceRunning = true;
    write(intent());
    ASSERT_TRUE(restoreUpdateIntent(app, links(), "12"));
    EXPECT_FALSE(exists()) << "consumed at once";
    // The first attempt finds the service running and ends the restore, with no tick of the clock
    // needed.
    ASSERT_TRUE(test::within(kWait, [&] { return !pending(); }));
    // At least one query of the service is required, since app.running alone does not show that
    // the connection survived.
    EXPECT_GE(syncs.load(), 1);
    EXPECT_TRUE(callList().empty());
    // The same build started again finds nothing.
    EXPECT_FALSE(restoreUpdateIntent(app, links(), "12"));
}

TEST_F(Restore, WaitsForADefaultRouteThenConnectsTheSameChannel) {
    {
        // No default route at first, as on a machine whose network is not up yet.
        std::lock_guard lk(mu);
        mark.clear();
    }
    write(intent());
    ASSERT_TRUE(restoreUpdateIntent(app, links(), "12"));
    ASSERT_TRUE(test::within(kWait, [&] { return syncs.load() == 1; })) << "the first attempt at once";
    // Attempts go on without a route, each asking the service but connecting nothing.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tick()) << "one attempt a second";
    EXPECT_TRUE(callList().empty());
    {
        std::lock_guard lk(mu);
        mark = "en0 192.168.1.10 192.168.1.1";
    }
    ASSERT_TRUE(tick());
    ASSERT_TRUE(test::within(kWait, [&] { return !pending(); }));
    // Exactly one call, to index 1: the attempts made without a route left no queued connection
    // behind.
    EXPECT_EQ(callList(), (std::vector<std::string>{"start 1"}));
}

TEST_F(Restore, AChannelNoLongerListedIsNeverConnectedAndTheIntentExpires) {
    write(intent("center-gone"));
    ASSERT_TRUE(restoreUpdateIntent(app, links(), "12"));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(tick());
    // A channel missing from the list does not end the restore early; it stays pending until the
    // intent runs out.
    EXPECT_TRUE(pending());
    // Five seconds have already passed, so this moves to 905, beyond the expiry at 900. The
    // waiting restore has to wake and give up its slot by itself.
    clock.advance(std::chrono::seconds(900));
    ASSERT_TRUE(test::within(kWait, [&] { return !pending(); })) << "the restore ends at the expiry";
    EXPECT_TRUE(callList().empty());
}

TEST_F(Restore, AConnectionThatLandsAfterTheExpiryIsUndone) {
    write(intent());
    // The connection takes 901 seconds by the manual clock, so an intent that was good when
    // connecting began is over when it lands.
    onConnect = [this] { clock.advance(std::chrono::seconds(901)); };
    ASSERT_TRUE(restoreUpdateIntent(app, links(), "12"));
    // Waits for both conditions, so the order in which the slot is freed and the stop is recorded
    // does not matter.
    ASSERT_TRUE(test::within(kWait, [&] { return !pending() && callList().size() == 2; }));
    EXPECT_EQ(callList(), (std::vector<std::string>{"start 1", "stop"}));
}

TEST_F(Restore, APendingStartupAttemptKeepsItsSlot) {
    {
        std::lock_guard lk(app.mu);
        // A dummy cancel function fills the slot, as if another startup attempt were pending.
        app.startupCancel = [] {};
    }
    write(intent());
    EXPECT_FALSE(restoreUpdateIntent(app, links(), "12"));
    // Turned away, the restore still uses up its intent, so it cannot come back later against a
    // newer decision.
    EXPECT_FALSE(exists());
    {
        std::lock_guard lk(app.mu);
        app.startupCancel = nullptr;
    }
}

TEST_F(Restore, AUserActionCancelsThePendingRestore) {
    {
        std::lock_guard lk(mu);
        mark.clear();
    }
    write(intent());
    ASSERT_TRUE(restoreUpdateIntent(app, links(), "12"));
    // With no route the restore is still waiting here, so there is a pending attempt to cancel.
    cancelStartupConnection(app);
    {
        // As the routes do after the cancel: the user's action waits for an
        // attempt under way, which then ends without a route to connect by.
        std::lock_guard lk(app.startupIntentMu);
    }
    clock.advance(std::chrono::seconds(1));
    {
        std::lock_guard lk(mu);
        // The route appears only after the cancel. A restore that had survived it would now have
        // all it needs to connect.
        mark = "en0 192.168.1.10 192.168.1.1";
    }
    clock.advance(std::chrono::seconds(5));
    // Ends and joins the background work before looking at the calls; checking sooner could miss a
    // connection still on its way.
    app.cancelBackground();
    app.backgroundWorkers.wait();
    EXPECT_TRUE(callList().empty());
}

}  // namespace
}  // namespace velor
