// The user helper's account in process: its start, the token lifecycle with
// the pending token's window on the manual clock, the refresh loop's waits,
// applying the profile, signing out, and a sign-out racing a refresh.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/token_binding.h"
#include "helper/account/center.h"
#include "helper/account/center_profile.h"
#include "helper/daemon_sync.h"
#include "sim/keychain.h"
#include "tests/account/user_account_fixture.h"
#include "tests/support/simroot.h"

namespace velor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test::FakeService;
using test::kAccountToken;

// The tests drive one CenterAccount against the fixture's in-memory service and temporary folder,
// then compare three things: the status JSON, the commands the service recorded, and the files
// left behind. Time moves only when a test advances a manual clock, while waitFor polls on real
// time for work done by other threads. Tests of the refresh loop swap the fixture's clock for a
// RecordingClock and read the loop's decisions from the lengths of the waits it asks for. Tests of
// races hold a scripted service answer open with a pair of promises until the competing call is in
// place.
class UserAccount : public test::UserAccountTest {};

using test::waitFor;

// Fills in just what these tests compare. The id doubles as the name, and the server, port and
// transport keep their defaults.
Channel publicChannel(const std::string& id) {
    Channel c;
    c.ID = id;
    c.Name = id;
    c.Type = "quic";
    return c;
}

// SetUp has already put a list in the folder and kAccountToken in the service, so a bare build
// finds both. Being signed in is not the same as having access on: no profile was applied in this
// folder, so centerEnabled is false, while the list and the token together are enough for a
// restore.
TEST_F(UserAccount, StartReadsTheStoredListAndTheStoredToken) {
    CenterAccount& a = build();
    json s = status();
    EXPECT_TRUE(s["bootstrap"]);
    EXPECT_TRUE(s["signed_in"]);
    EXPECT_EQ(s["error"], "");
    EXPECT_EQ(service.sent("credential_write").size(), 0u) << "a stored credential is not written back";
    EXPECT_FALSE(centerEnabled(app));
    EXPECT_TRUE(centerCanRestoreProfile(app));
    std::lock_guard lk(a.mu);
    EXPECT_EQ(a.token, kAccountToken);
}

TEST_F(UserAccount, StartWithAnExpiredListKeepsNoneAndItsText) {
    test::TestBootstrap old = good();
    // The authority is valid from 20 days before the test's present until one day before it, so it
    // has expired by exactly one day when build reads the list.
    old.channelCA = test::TestCA(test::CertWindow{test::kNow - 20 * 86400, test::kNow - 86400}).certPEM();
    test::writeBootstrapEnvelope(dir / "bootstrap.json", test::makeBootstrap(old));
    build();
    json s = status();
    EXPECT_FALSE(s["bootstrap"]);
    EXPECT_EQ(s["error"], "сертификат центра не действителен");
    EXPECT_FALSE(centerCanRestoreProfile(app));
}

TEST_F(UserAccount, StartWithoutStoredListReadsTheBundledPair) {
    fs::remove(dir / "bootstrap.json");
    // The engine path is a path of this machine, as the -engine flag gives
    // it (inside the simulated root here); the pair lies beside it.
    const std::string bundle = test::processSimRoot().host("/Applications/Velor.app/Contents/Resources");
    fs::create_directories(bundle);
    test::writeBootstrapFiles(bundle, test::makeBootstrap(good()));
    app.enginePath = bundle + "/netcore";
    build();
    // The pair is deleted before the status is asked, so a true bootstrap can come only from what
    // build has already taken in. It also leaves no pair in the simulated root, which other tests
    // of this process share.
    fs::remove(bundle + "/b.json");
    fs::remove(bundle + "/b.sig");
    EXPECT_TRUE(status()["bootstrap"]);
}

// Each case empties the service's credential and lets start-up consult the keychain. With no item
// an empty token is still written, which marks the credential as stored, so later starts have no
// need to look again. With a failing keychain nothing is written, because an empty token there
// would record "signed out" when the truth is unknown.
TEST_F(UserAccount, ServiceWithoutCredentialFileGetsTheKeychainTokenOnce) {
    const auto& root = test::processSimRoot();
    struct Case {
        const char* name;
        std::function<void()> keychain;
        std::string token;      // what the account then holds
        bool written;           // a credential_write followed
        std::string keychainError;
    };
    const Case cases[] = {
        {"no item", [&] { ASSERT_TRUE(sim::removeKeychainItem(root.path(), ::geteuid(), "com.mossbanker.velor", "account")); },
         "", true, ""},
        {"an item", [&] { ASSERT_TRUE(sim::setKeychainItem(root.path(), ::geteuid(), "com.mossbanker.velor", "account", "legacy-token")); },
         "legacy-token", true, ""},
        {"a failing keychain", [&] { ASSERT_TRUE(sim::setKeychainFailure(root.path(), ::geteuid(), -25293)); }, "", false,
         kTokenReadFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The failure is cleared before the case's own step, since the item cannot be relied on
        // while it is set and the last case sets it anew.
        ASSERT_TRUE(sim::setKeychainFailure(root.path(), ::geteuid(), 0));
        c.keychain();
        {
            // credentialStored is what sends start-up to the keychain: an empty credential with
            // the flag still true would simply mean signed out. Clearing seen makes the count of
            // writes below belong to this case.
            std::lock_guard lk(service.mu);
            service.seen.clear();
            service.credential.clear();
            service.credentialStored = false;
        }
        build();
        json s = status();
        EXPECT_EQ(s["signed_in"], !c.token.empty());
        EXPECT_EQ(s["keychain_error"], !c.keychainError.empty());
        EXPECT_EQ(s["error"], c.keychainError);
        auto writes = service.sent("credential_write");
        ASSERT_EQ(writes.size(), c.written ? 1u : 0u);
        if (c.written) {
            EXPECT_EQ(writes[0].Token, c.token);
            // A token moved over from the keychain is an old sign-in, so it must not be marked as
            // a fresh one, unlike a token from acceptToken.
            EXPECT_FALSE(writes[0].FreshLogin);
            // The next start finds the credential stored and leaves the keychain alone.
            ASSERT_TRUE(sim::setKeychainFailure(root.path(), ::geteuid(), -25293));
            build();
            EXPECT_EQ(status()["keychain_error"], false);
            // seen was not cleared between the two starts, so a total of one means that the second
            // start wrote nothing. The keychain was failing by then, and the missing
            // keychain_error shows that it was not read either.
            EXPECT_EQ(service.sent("credential_write").size(), 1u);
        }
    }
    // The simulated root belongs to the whole process, so a failure left set would reach the tests
    // that run after this one.
    ASSERT_TRUE(sim::setKeychainFailure(root.path(), ::geteuid(), 0));
}

TEST_F(UserAccount, KeychainErrorIsRetriedByTheNextRefresh) {
    service.credentialStored = false;
    ASSERT_TRUE(sim::setKeychainFailure(test::processSimRoot().path(), ::geteuid(), -25293));
    CenterAccount& a = build();
    EXPECT_EQ(status()["error"], kTokenReadFailed);
    // Still failing: the refresh answers that the helper is not ready yet.
    EXPECT_EQ(a.refresh().error().message, kTokenNotReady);
    ASSERT_TRUE(sim::setKeychainFailure(test::processSimRoot().path(), ::geteuid(), 0));
    {
        // SetUp had already given the service this token, so the flag is what really changes here.
        // The fake refuses a center_api call whose token differs from its credential, so the
        // refresh below can pass only after the account has picked the token up.
        std::lock_guard lk(service.mu);
        service.credential = kAccountToken;
        service.credentialStored = true;
    }
    EXPECT_TRUE(a.refresh());
    json s = status();
    EXPECT_EQ(s["keychain_error"], false);
    EXPECT_EQ(s["device_id"], "dev-1");
}

TEST_F(UserAccount, TokensAProviderReplyMayNotCarry) {
    CenterAccount& a = build();
    // Signing out first makes the checks below meaningful: with the old token still held,
    // signed_in would be true whatever became of the new one.
    ASSERT_TRUE(a.logout());
    // The sign-out itself stores an empty token, and that write has to be dropped for the final
    // check that no credential_write was sent.
    service.seen.clear();
    const std::pair<const char*, std::string> cases[] = {
        {"513 bytes", std::string(513, 'a')},
        {"CR", "tok\rx"},
        {"LF", "tok\nx"},
        {"NUL", std::string("tok\0x", 5)},
    };
    for (const auto& [name, token] : cases) {
        SCOPED_TRACE(name);
        auto r = a.acceptToken(json{{"api_token", token}, {"status", "ok"}}.dump());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, kBadToken);
        json s = status();
        EXPECT_FALSE(s["signed_in"]);
        EXPECT_FALSE(s["pending_credentials"]) << "refused, not left pending";
    }
    EXPECT_TRUE(service.sent("credential_write").empty());
}

TEST_F(UserAccount, AcceptedTokenIsStoredFreshAndLeavesTheReply) {
    CenterAccount& a = build();
    ASSERT_TRUE(a.logout());
    service.credential = "";
    auto r = a.acceptToken(R"({"z":1,"api_token":"new-token","a":"<b>"})");
    ASSERT_TRUE(r) << r.error().message;
    // The input has the keys z, api_token, a. The reply comes back as a, z, with the token taken
    // out and "<b>" left unescaped, and it lacks profile_pending because the refresh that followed
    // the store went through.
    EXPECT_EQ(*r, R"({"a":"<b>","z":1})") << "sorted, without the token; the refresh succeeded";
    auto writes = service.sent("credential_write");
    ASSERT_FALSE(writes.empty());
    // The last write is the one to look at, since the sign-out above left its own write of an
    // empty token earlier in the list.
    EXPECT_EQ(writes.back().Token, "new-token");
    EXPECT_TRUE(writes.back().FreshLogin);
    json s = status();
    EXPECT_TRUE(s["signed_in"]);
    EXPECT_EQ(s["device_id"], "dev-1");

    // A refresh that fails adds profile_pending.
    service.answer("GET /v1/profile", 503, {{"error", "maintenance"}});
    // Storing the token decides whether the sign-in succeeds. The 503 comes afterwards, so the
    // call still returns a value and merely reports that the profile is yet to come.
    auto again = a.acceptToken(R"({"api_token":"newer-token"})");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, R"({"profile_pending":true})");
}

// Follows the pending window of 300 seconds from the first refusal: at 200 the same token is
// refused again, at 299 it is still pending, and at 300 it is cleared. Had the second refusal
// restarted the window, the token would have lived until 500.
TEST_F(UserAccount, RefusedStoreKeepsTheTokenPendingForFiveMinutes) {
    CenterAccount& a = build();
    ASSERT_TRUE(a.logout());
    service.refuseWrite = "служба недоступна";
    auto r = a.acceptToken(R"({"api_token":"new-token"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kTokenStoreFailed);
    json s = status();
    EXPECT_FALSE(s["signed_in"]);
    EXPECT_TRUE(s["pending_credentials"]);
    EXPECT_TRUE(s["keychain_error"]);
    EXPECT_EQ(s["error"], kTokenStoreFailed);

    // The same token again keeps its deadline.
    clock.waitForSleepers(1);
    clock.advance(seconds(200));
    EXPECT_FALSE(a.persistToken("new-token", true));
    clock.advance(seconds(99));
    EXPECT_TRUE(status()["pending_credentials"]);
    clock.advance(seconds(1));
    // The timer clears the token on its own thread, so the test polls. It reads the fields under
    // a.mu rather than the status, because what matters is that the token has left memory, with a
    // zero pendingUntil meaning that no window is open.
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard lk(a.mu);
        return a.pendingUntil == SysTime{} && a.pendingToken.empty();
    })) << "the timer clears the token at its deadline";
    EXPECT_FALSE(status()["pending_credentials"]);
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(UserAccount, KeychainRetryStoresThePendingToken) {
    CenterAccount& a = build();
    ASSERT_TRUE(a.logout());
    service.refuseWrite = "служба недоступна";
    ASSERT_FALSE(a.acceptToken(R"({"api_token":"new-token"})"));
    // The fake records a command before it refuses it, so the refused write stays in seen and the
    // successful retry is the last entry.
    service.refuseWrite.clear();
    // The retry comes at 60 of the 300 seconds, well inside the window, and no more time passes
    // afterwards. The timer can therefore reach zero sleepers only by being stopped, not by
    // running out.
    clock.advance(seconds(60));
    ASSERT_TRUE(a.retryKeychain());
    auto writes = service.sent("credential_write");
    EXPECT_EQ(writes.back().Token, "new-token");
    EXPECT_TRUE(writes.back().FreshLogin) << "the pending token keeps its fresh flag";
    json s = status();
    EXPECT_TRUE(s["signed_in"]);
    EXPECT_FALSE(s["pending_credentials"]);
    EXPECT_EQ(s["error"], "");
    EXPECT_TRUE(waitFor([&] { return clock.sleepers() == 0; })) << "the timer is stopped";
}

// Records every wait asked of the manual clock.
class RecordingClock final : public Clock {
public:
    // Time starts at kNow and moves only through inner.advance. The outer class adds the record of
    // waits and leaves all timing to this clock.
    ManualClock inner{SysTime(std::chrono::seconds(test::kNow))};
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::chrono::nanoseconds> waits;

    SysTime now() override { return inner.now(); }
    MonoTime steadyNow() override { return inner.steadyNow(); }
    // The wait is recorded before the thread actually sleeps, so a test can see it a moment too
    // early. Whoever means to advance time must also call inner.waitForSleepers, or the advance
    // may happen before the sleep has begun and not count. The stop token is handed on so that a
    // stopped thread leaves its sleep.
    bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
        {
            std::lock_guard lk(mu);
            waits.push_back(d);
        }
        cv.notify_all();
        return inner.sleepFor(d, std::move(stop));
    }
    // Counts from 1, so n must not be 0. Entries are never removed, which keeps the numbers
    // stable, and a wait that does not come within 20 real seconds yields -1, a value that no
    // expected wait equals.
    std::chrono::nanoseconds waitNumber(size_t n) {
        std::unique_lock lk(mu);
        bool got = cv.wait_for(lk, std::chrono::seconds(20), [&] { return waits.size() >= n; });
        return got ? waits[n - 1] : std::chrono::nanoseconds(-1);
    }
};

TEST_F(UserAccount, RefreshLoopBacksOffAndWakes) {
    // The fixture's clock is taken down before the recording one is installed, and the account is
    // built after that, so its waits go to rec. The same three steps open each test below that
    // uses a RecordingClock.
    scoped.reset();
    RecordingClock rec;
    ScopedClock use(rec);
    CenterAccount& a = build();
    service.answer("GET /v1/profile", 503, {{"error", "maintenance"}});
    std::jthread loop([&a](std::stop_token stop) { a.runRefreshLoop(stop); });
    // The loop reads first and waits afterwards. Each failure doubles the wait from 5 seconds, and
    // the fourth, which would be 40, is held at 30, as is the fifth.
    const seconds expected[] = {seconds(5), seconds(10), seconds(20), seconds(30), seconds(30)};
    size_t n = 0;
    for (seconds want : expected) {
        EXPECT_EQ(rec.waitNumber(++n), want) << "wait " << n;
        rec.inner.waitForSleepers(1);
        // Five reads have failed by the time the fifth wait starts. The answer is changed while
        // the loop sleeps in that wait, so the sixth read succeeds and the sixth wait is the
        // normal one.
        if (n == 5) service.answer("GET /v1/profile", 200, test::profileReply(caPEM));
        rec.inner.advance(want);
    }
    EXPECT_EQ(rec.waitNumber(++n), seconds(600)) << "a success returns to ten minutes";
    EXPECT_EQ(status()["device_id"], "dev-1");
    // A wake ends the wait at once, without time passing.
    size_t calls = service.apiCalls("GET", "/v1/profile");
    rec.inner.waitForSleepers(1);
    a.requestRefresh();
    EXPECT_EQ(rec.waitNumber(++n), seconds(600));
    EXPECT_EQ(service.apiCalls("GET", "/v1/profile"), calls + 1);
    // The thread is declared after the clock and the ScopedClock, so it is joined before either of
    // them is destroyed.
    loop.request_stop();
}

// The refresh after a sign-in turns personal access on by itself when the
// subscription is active; an enabled account is re-applied only while no
// tunnel runs, as before.
TEST_F(UserAccount, RefreshAppliesAnActiveProfile) {
    struct Case {
        const char* name;
        bool active;
        bool running;
        bool enabledBefore;
        std::vector<Channel> channels;
        std::string error;  // the refresh's, and then the account's
        size_t profileOps;  // op profile sent to the service
        bool enabledAfter;
    };
    const std::vector<Channel> one = {test::profileChannel()};
    const Case cases[] = {
        {"active, no tunnel", true, false, false, one, "", 1, true},
        {"inactive: no apply and no error", false, false, false, one, "", 0, false},
        {"active while a tunnel runs", true, true, false, one, kDisconnectFirst, 0, false},
        {"active without servers", true, false, false, {}, kNoServersYet, 1, false},
        {"enabled while a tunnel runs", true, true, true, one, "", 0, true},
        {"enabled, no tunnel", true, false, true, one, "", 1, true},
    };
    // One account serves all cases, so whether access is on has to be set in both places that keep
    // it: the center-enabled file and the enabled field. Changing one alone would leave a state
    // carried over from the case before.
    CenterAccount& a = build();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "center-enabled");
        if (c.enabledBefore) test::writeFile(dir / "center-enabled", "1");
        {
            std::lock_guard lk(a.mu);
            a.enabled = c.enabledBefore;
        }
        {
            std::lock_guard lk(service.mu);
            service.running = c.running;
            service.profileChannels = c.channels;
            service.seen.clear();
        }
        auto reply = test::profileReply(caPEM);
        reply["subscription"]["active"] = c.active;
        service.answer("GET /v1/profile", 200, reply);
        // The two running cases part on enabledBefore. An account not yet enabled reports
        // kDisconnectFirst, because its first apply has to wait, while an enabled one skips the
        // apply without an error. Without servers, op profile is sent once and its empty result
        // gives kNoServersYet.
        Status st = a.refresh();
        EXPECT_EQ(st ? std::string() : st.error().message, c.error);
        EXPECT_EQ(status()["error"], c.error);
        EXPECT_EQ(status()["active"], c.active);
        EXPECT_EQ(service.sent("profile").size(), c.profileOps);
        EXPECT_EQ(centerEnabled(app), c.enabledAfter);
        EXPECT_EQ(fs::exists(dir / "center-enabled"), c.enabledAfter);
        // The channels are compared only where an apply installed them, since in the other cases
        // the list may still be that of an earlier case.
        if (c.profileOps && c.enabledAfter) {
            EXPECT_EQ(app.channels()->front().ID, "center-de-main");
        }
    }
}

// The loop's waits on a RecordingClock, past those of the pending token's
// timer on the same clock.
class LoopWaits {
public:
    explicit LoopWaits(RecordingClock& rec) : rec_(rec) {}
    // The loop's next wait, once the loop sleeps in it: time moved before
    // that would not count against it.
    std::chrono::nanoseconds next() {
        // seen_ moves past the timer's waits too, since it indexes the full record. The two kinds
        // are told apart by length alone, which works because the loop's waits here are at most 30
        // seconds, 590 or 600, and never kPendingTokenLife. On a timeout there is no sleeper to
        // wait for, so -1 is returned directly.
        for (;;) {
            auto w = rec_.waitNumber(++seen_);
            if (w == kPendingTokenLife) continue;
            if (w.count() >= 0) rec_.inner.waitForSleepers(1);
            return w;
        }
    }
    // No wait of the loop asked beyond those already taken.
    bool noneNew() {
        // Looks ahead without moving seen_, so a wait found here is still returned by the next
        // call of next. It does not block, and speaks only of what has been recorded up to now.
        std::lock_guard lk(rec_.mu);
        for (size_t i = seen_; i < rec_.waits.size(); ++i)
            if (rec_.waits[i] != kPendingTokenLife) return false;
        return true;
    }

private:
    RecordingClock& rec_;
    size_t seen_ = 0;
};

// How the user helper learns that the tunnel stopped: the status it reads
// (the status poll, the health loop, any refresh), or its own POST /stop.
struct StopSeen {
    const char* name;
    std::function<void(UserApp&, FakeService&)> stop;
};
const StopSeen kStopsSeen[] = {
    {"the status poll",
     [](UserApp& app, FakeService& service) {
         {
             // The lock has to be released before syncFromDaemon, which asks the service for its
             // status: handle takes the same mutex, and it is not recursive.
             std::lock_guard lk(service.mu);
             service.running = false;
         }
         syncFromDaemon(app);
     }},
    {"POST /stop", [](UserApp& app, FakeService&) { ASSERT_TRUE(disconnect(app)); }},
};

// A sign-in while a tunnel runs: the reply says the profile is pending, and the
// profile that was read waits for the tunnel's stop, which the loop then
// applies without reading it again.
TEST_F(UserAccount, ASignInWhileATunnelRunsIsAppliedByTheLoopOnceItStops) {
    for (const auto& how : kStopsSeen) {
        SCOPED_TRACE(how.name);
        scoped.reset();
        RecordingClock rec;
        ScopedClock use(rec);
        // The folder outlives the round, and the first way of stopping ends with the profile
        // applied. Without this the second round would start with access already on.
        fs::remove(dir / "center-enabled");
        CenterAccount& a = build();
        ASSERT_TRUE(a.logout());
        LoopWaits loopWait(rec);
        std::jthread loop([&a](std::stop_token stop) { a.runRefreshLoop(stop); });
        EXPECT_EQ(loopWait.next(), seconds(600)) << "signed out, the refresh has nothing to do";
        {
            std::lock_guard lk(service.mu);
            // Set after the sign-out, whose stop command makes the fake report no tunnel. Clearing
            // seen at the same point makes the counts below start from the sign-in.
            service.running = true;
            service.seen.clear();
        }
        auto r = a.acceptToken(R"({"api_token":"new-token"})");
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, R"({"profile_pending":true})");
        EXPECT_EQ(status()["error"], kDisconnectFirst);
        EXPECT_TRUE(service.sent("profile").empty()) << "refused before the service is asked";
        EXPECT_FALSE(centerEnabled(app));
        EXPECT_EQ(service.apiCalls("GET", "/v1/profile"), 1u);
        // Minutes of status polls with the tunnel up: nothing more is read.
        for (int i = 0; i < 8; ++i) {
            // Eight steps of 30 seconds make 240, well short of the loop's 600, so a read seen
            // here could come only from a wake and not from the loop's own time.
            rec.inner.advance(seconds(30));
            syncFromDaemon(app);
            EXPECT_EQ(status()["error"], kDisconnectFirst);
        }
        EXPECT_EQ(service.apiCalls("GET", "/v1/profile"), 1u) << "the loop was not woken to read again";
        EXPECT_TRUE(loopWait.noneNew());

        how.stop(app, service);
        // The record shows 600 again though the clock has not moved since the polls, so the loop
        // left its earlier wait early. The count of reads stays at 1, which means it applied the
        // profile that the sign-in had read.
        EXPECT_EQ(loopWait.next(), seconds(600)) << "the stop woke the loop, without time passing";
        EXPECT_TRUE(centerEnabled(app));
        EXPECT_EQ(service.sent("profile").size(), 1u);
        EXPECT_EQ(service.apiCalls("GET", "/v1/profile"), 1u) << "the kept profile was applied";
        EXPECT_EQ(status()["error"], "");
        EXPECT_EQ(app.channels()->front().ID, "center-de-main");
        loop.request_stop();
    }
}

// Started again while connected, before any apply: the loop reads the profile
// once per normal wait while the tunnel stays up, whatever the status polls
// see, reads at once on an account event, and applies within the stop's wake.
TEST_F(UserAccount, ATunnelUpBeforeTheFirstApplyReadsOncePerNormalWait) {
    for (const auto& how : kStopsSeen) {
        SCOPED_TRACE(how.name);
        scoped.reset();
        RecordingClock rec;
        ScopedClock use(rec);
        {
            std::lock_guard lk(service.mu);
            // Here the tunnel is up before the account is built, so the loop's very first refresh
            // meets it. The test above instead reaches the same refusal through a sign-in.
            service.running = true;
            service.seen.clear();
        }
        fs::remove(dir / "center-enabled");
        CenterAccount& a = build();
        LoopWaits loopWait(rec);
        std::jthread loop([&a](std::stop_token stop) { a.runRefreshLoop(stop); });
        EXPECT_EQ(loopWait.next(), seconds(600)) << "the refused apply waits for the stop, not a back-off";
        EXPECT_EQ(status()["error"], kDisconnectFirst);
        // Nineteen steps of 30 seconds make 570, and the step after the loop brings the total to
        // 600. The kept profile is then as old as the normal wait and is read again, although the
        // tunnel still runs.
        for (int i = 0; i < 19; ++i) {
            rec.inner.advance(seconds(30));
            syncFromDaemon(app);
        }
        EXPECT_EQ(service.apiCalls("GET", "/v1/profile"), 1u) << "9.5 minutes, one read";
        rec.inner.advance(seconds(30));
        EXPECT_EQ(loopWait.next(), seconds(600));
        EXPECT_EQ(service.apiCalls("GET", "/v1/profile"), 2u) << "a profile as old as the normal wait is read again";
        EXPECT_EQ(status()["error"], kDisconnectFirst);

        // An account event asks for a read, and gets it at once.
        a.requestRefresh();
        EXPECT_EQ(loopWait.next(), seconds(600));
        EXPECT_EQ(service.apiCalls("GET", "/v1/profile"), 3u);
        EXPECT_TRUE(service.sent("profile").empty());

        // Moves 100 seconds into the wait so that the stop falls in the middle of it. The full 600
        // that follows shows that a successful apply starts a new period.
        rec.inner.advance(seconds(100));
        how.stop(app, service);
        EXPECT_EQ(loopWait.next(), seconds(600));
        EXPECT_TRUE(centerEnabled(app));
        EXPECT_EQ(service.sent("profile").size(), 1u);
        EXPECT_EQ(service.apiCalls("GET", "/v1/profile"), 3u);

        // Later stops find nothing waiting: the loop's wait goes on.
        {
            std::lock_guard lk(service.mu);
            service.running = true;
        }
        syncFromDaemon(app);
        rec.inner.advance(seconds(10));
        ASSERT_TRUE(disconnect(app));
        // The loop does wake, as the new entry in the record shows, but it finds nothing to apply
        // and sleeps for what is left: 600 less the 10 seconds already gone. A wake therefore does
        // not push the next read back.
        EXPECT_EQ(loopWait.next(), seconds(590)) << "only the rest of the wait";
        EXPECT_EQ(service.apiCalls("GET", "/v1/profile"), 3u);
        EXPECT_EQ(service.sent("profile").size(), 1u);
        loop.request_stop();
    }
}

// A stop reported while the apply is being refused (the service's status
// still said running) is not lost: the loop applies without another event.
TEST_F(UserAccount, AStopDuringTheRefusedApplyStillWakesTheLoop) {
    scoped.reset();
    RecordingClock rec;
    ScopedClock use(rec);
    service.running = true;
    CenterAccount& a = build();
    // The fake builds its status reply before running this hook, so the refresh receives "running"
    // although the tunnel has just stopped. The stop is thus reported before the refusal it should
    // undo has been noted.
    service.afterNextStatusAfterAPI = [&] {
        {
            std::lock_guard lk(service.mu);
            service.running = false;
        }
        // This runs inside the status command that the refresh is still waiting on, so
        // tunnelStopped must not wait for a lock that the refresh holds during that command.
        a.tunnelStopped();
    };
    LoopWaits loopWait(rec);
    std::jthread loop([&a](std::stop_token stop) { a.runRefreshLoop(stop); });
    // Had the stop been lost, the loop would also have waited 600 here, but with access off and no
    // op profile sent. The checks that follow are what tell the two apart.
    EXPECT_EQ(loopWait.next(), seconds(600)) << "the first wait comes after the apply";
    EXPECT_TRUE(centerEnabled(app));
    EXPECT_EQ(service.apiCalls("GET", "/v1/profile"), 1u);
    EXPECT_EQ(service.sent("profile").size(), 1u);
    loop.request_stop();
}

// An apply refused for a reason that a retry soon cannot change is tried again
// at the loop's normal pace (or at once on an account event), its error shown
// meanwhile; what may pass within seconds stays on the back-off.
TEST_F(UserAccount, AnApplyRefusalARetryCannotChangeWaitsTheNormalPace) {
    auto drained = test::profileReply(caPEM);
    // The profile stays active and well formed, with its single node marked as draining, so it
    // passes the read and is refused at the apply.
    drained["nodes"][0]["drain"] = true;
    struct Case {
        const char* name;
        std::string refusal;               // the service's answer to op profile; empty: it installs
        std::function<void()> local;       // breaks one of the helper's files
        nlohmann::ordered_json profile;    // what the profile read gives
        std::string error;                 // shown meanwhile
        bool held;                         // the normal wait, else the back-off
    };
    const Case cases[] = {
        {"every node drained", kProfileNoAccess, nullptr, drained, kProfileNoAccess, true},
        {"a request the service never takes", kBadProfileRequest, nullptr, test::profileReply(caPEM),
         kBadProfileRequest, true},
        {"the service holds a newer list", kStaleList, nullptr, test::profileReply(caPEM), kStaleList, true},
        {"the binding not written", "",
         [&] { fs::create_directories(fs::path(dir / "update-profile-binding") / "in-the-way"); }, test::profileReply(caPEM),
         kBindingNotSaved, true},
        {"center-enabled not written", "", [&] { fs::create_directories(fs::path(dir / "center-enabled") / "in-the-way"); },
         test::profileReply(caPEM), "", true},
        {"the service did not answer", "i/o timeout", nullptr, test::profileReply(caPEM), "i/o timeout", false},
        {"the provider refused the service's read", "центр отказал в обновлении профиля", nullptr,
         test::profileReply(caPEM), "центр отказал в обновлении профиля", false},
        {"the service's read failed on the way", "узел не подключил API", nullptr, test::profileReply(caPEM),
         "узел не подключил API", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scoped.reset();
        RecordingClock rec;
        ScopedClock use(rec);
        // remove_all is needed because two of the cases put a non-empty directory where these
        // files belong, and a plain remove would fail on it.
        fs::remove_all(dir / "center-enabled");
        fs::remove_all(dir / "update-profile-binding");
        CenterAccount& a = build();
        // A non-empty directory under the file's own name makes the write fail, since a file can
        // neither be opened over it nor renamed onto it. It is put there after build, so start-up
        // is not affected.
        if (c.local) c.local();
        {
            std::lock_guard lk(service.mu);
            service.refuseProfile = c.refusal;
            service.seen.clear();
        }
        service.answer("GET /v1/profile", 200, c.profile);
        LoopWaits loopWait(rec);
        std::jthread loop([&a](std::stop_token stop) { a.runRefreshLoop(stop); });
        if (!c.held) {
            // On the back-off both the read and the apply are repeated: one of each before the
            // 5-second wait and one more after it, hence two of each when the 10-second wait
            // begins.
            EXPECT_EQ(loopWait.next(), seconds(5));
            rec.inner.advance(seconds(5));
            EXPECT_EQ(loopWait.next(), seconds(10));
            EXPECT_EQ(service.apiCalls("GET", "/v1/profile"), 2u);
            EXPECT_EQ(service.sent("profile").size(), 2u);
            EXPECT_EQ(status()["error"], c.error);
            loop.request_stop();
            continue;
        }
        EXPECT_EQ(loopWait.next(), seconds(600));
        // An empty error means "some text, not fixed here" in this table, not success: the failed
        // write of center-enabled has to show something, whatever its wording.
        if (c.error.empty()) {
            EXPECT_NE(status()["error"], "");
        } else {
            EXPECT_EQ(status()["error"], c.error);
        }
        EXPECT_FALSE(centerEnabled(app));
        // Stops one second short of the period and polls the status as well, so neither the time
        // passed nor a poll may start another try. The single second added below completes the
        // 600.
        rec.inner.advance(seconds(599));
        syncFromDaemon(app);
        EXPECT_EQ(service.apiCalls("GET", "/v1/profile"), 1u) << "nothing before the normal wait";
        EXPECT_EQ(service.sent("profile").size(), 1u);
        rec.inner.advance(seconds(1));
        EXPECT_EQ(loopWait.next(), seconds(600));
        EXPECT_EQ(service.apiCalls("GET", "/v1/profile"), 2u);
        EXPECT_EQ(service.sent("profile").size(), 2u);
        // An account event tries again at once, with a new read.
        a.requestRefresh();
        EXPECT_EQ(loopWait.next(), seconds(600));
        EXPECT_EQ(service.apiCalls("GET", "/v1/profile"), 3u);
        EXPECT_EQ(service.sent("profile").size(), 3u);
        // A stop of the tunnel is nothing the apply waits for.
        rec.inner.advance(seconds(10));
        ASSERT_TRUE(disconnect(app));
        // The same stop that releases an apply refused because of a tunnel leaves this one alone:
        // the loop sleeps on for 600 less 10 seconds, and the read count stays at 3.
        EXPECT_EQ(loopWait.next(), seconds(590));
        EXPECT_EQ(service.apiCalls("GET", "/v1/profile"), 3u);
        loop.request_stop();
    }
    service.refuseProfile.clear();
    fs::remove_all(dir / "center-enabled");
    fs::remove_all(dir / "update-profile-binding");
}

// A sign-in whose apply is refused for good for now does not wake the loop:
// its normal wait tries again.
TEST_F(UserAccount, ASignInWhoseApplyIsRefusedForGoodLeavesTheLoopAtItsPace) {
    scoped.reset();
    RecordingClock rec;
    ScopedClock use(rec);
    CenterAccount& a = build();
    ASSERT_TRUE(a.logout());
    LoopWaits loopWait(rec);
    std::jthread loop([&a](std::stop_token stop) { a.runRefreshLoop(stop); });
    EXPECT_EQ(loopWait.next(), seconds(600));
    service.refuseProfile = kProfileNoAccess;
    auto r = a.acceptToken(R"({"api_token":"new-token"})");
    ASSERT_TRUE(r) << r.error().message;
    // The token was stored, so the sign-in counts as done even though the service refused the
    // profile.
    EXPECT_EQ(*r, R"({"profile_pending":true})");
    EXPECT_EQ(status()["error"], kProfileNoAccess);
    rec.inner.advance(seconds(300));
    EXPECT_TRUE(loopWait.noneNew());
    EXPECT_EQ(service.apiCalls("GET", "/v1/profile"), 1u);
    rec.inner.advance(seconds(300));
    // The two advances of 300 seconds add up to the wait the loop had begun before the sign-in, so
    // the sign-in neither cut that wait short nor restarted it. A total of two reads, one by the
    // sign-in and one by the loop, leaves no room for another in between.
    EXPECT_EQ(loopWait.next(), seconds(600)) << "the loop's own time, refused again";
    EXPECT_EQ(service.apiCalls("GET", "/v1/profile"), 2u);
    EXPECT_EQ(status()["error"], kProfileNoAccess);
    loop.request_stop();
}

// A sign-in whose refresh is slow answers in time for the application's
// 90-second call, counted from when the route began, with the profile still
// pending; the refresh goes on and installs it without anyone asking, or,
// failing, hands it to the loop.
TEST_F(UserAccount, ASlowRefreshLeavesTheSignInItsAnswerInTime) {
    struct Case {
        const char* name;
        std::chrono::seconds verifyTakes;
        bool slowApply;      // else the profile read is slow
        bool readFailsLate;  // the slow read ends in a refusal; the loop reads again
    };
    const Case cases[] = {
        {"a slow profile read", seconds(0), false, false},
        {"a slow apply", seconds(0), true, false},
        {"a verify of 60 seconds, then a slow read", seconds(60), false, false},
        {"a slow read that fails after the answer", seconds(0), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "center-enabled");
        {
            std::lock_guard lk(service.mu);
            // The case before ended signed in with "new-token". The old credential is put back so
            // that every case starts from the same account.
            service.credential = kAccountToken;
            service.duringProfile = nullptr;
            service.seen.clear();
        }
        // An empty router with the flag cleared makes the next call register the routes again, now
        // for the account built in this round.
        routerReady = false;
        router = http::Router();
        CenterAccount& a = build();
        std::promise<void> entered, release;
        auto released = release.get_future().share();
        std::atomic<int> reads{0};
        // entered tells the test that the slow step has been reached, and release lets it finish.
        // A promise can be set only once, so slow must run a single time in each case.
        auto slow = [&entered, released] {
            entered.set_value();
            released.wait();
        };
        // Before the sign-in the loop finds nothing to apply.
        service.script("GET /v1/profile", [&, slow](const CenterAPICall&) -> Result<FakeService::APIAnswer> {
            auto reply = test::profileReply(caPEM);
            int n = ++reads;
            // In the late-failure case the loop makes read 1, which is inactive so that nothing is
            // applied. The sign-in makes read 2, which hangs and then gives 503, and the loop
            // makes read 3, which succeeds. In the other cases the sign-in makes read 1 and no
            // other follows.
            bool signInRead = c.readFailsLate ? n == 2 : n == 1;
            if (c.readFailsLate && n == 1) reply["subscription"]["active"] = false;
            if (signInRead && !c.slowApply) {
                slow();
                if (c.readFailsLate) return FakeService::APIAnswer{503, {{"error", "maintenance"}}};
            }
            return FakeService::APIAnswer{200, reply};
        });
        if (c.slowApply) service.duringProfile = slow;
        service.script("POST /v1/auth/verify", [&](const CenterAPICall&) -> Result<FakeService::APIAnswer> {
            // Moving the clock inside the answer makes the verify itself take that long, before
            // the wait for the refresh begins.
            clock.advance(c.verifyTakes);
            return FakeService::APIAnswer{200, {{"api_token", "new-token"}, {"status", "ok"}}};
        });
        std::jthread loop;
        size_t sleepers = 1;  // the sign-in's wait
        if (c.readFailsLate) {
            loop = std::jthread([&a](std::stop_token stop) { a.runRefreshLoop(stop); });
            // The loop has to finish its read and be asleep first. Otherwise the sign-in's read
            // might be the first one and get the answer meant for the loop.
            ASSERT_TRUE(waitFor([&] { return reads == 1 && clock.sleepers() == 1; })) << "the loop waits";
            sleepers = 2;
        }

        auto signIn = std::async(std::launch::async, [&] {
            return call("POST", "/account/auth/verify", R"({"challenge_id":"c-1","code":"123456"})");
        });
        entered.get_future().wait();
        // The sign-in has to be waiting before time moves, or the jump would not count against its
        // limit. With the loop also asleep, that makes two sleepers.
        bool inTime = waitFor([&] { return clock.sleepers() >= sleepers; });
        if (inTime) {
            // The answer is due 85 seconds after the route began. With a verify of 60 seconds, 24
            // more bring it to 84, where the call must still be waiting, and the next second to
            // 85, 5 short of the application's limit.
            clock.advance(seconds(84) - c.verifyTakes);
            EXPECT_EQ(signIn.wait_for(milliseconds(200)), std::future_status::timeout) << "the time is not up yet";
            clock.advance(seconds(1));
            inTime = signIn.wait_for(seconds(20)) == std::future_status::ready;
        }
        if (!inTime) {
            // FAIL returns from the test, and the future made by std::async then blocks in its
            // destructor until the sign-in ends. Without the release that could be forever.
            release.set_value();  // lets a sign-in that waits for its refresh end
            FAIL() << "the sign-in did not answer when its time was up";
        }
        auto reply = signIn.get();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(json::parse(reply.body), (json{{"profile_pending", true}, {"status", "ok"}}));
        EXPECT_TRUE(status()["signed_in"]);
        EXPECT_FALSE(centerEnabled(app));

        // A second sign-in meanwhile does not wait for the first one's refresh
        // (and, with no loop here, asks for nothing more).
        if (!c.readFailsLate) {
            // Called on the very thread that later releases the first refresh, and with the clock
            // standing still, so the test could not go on if this call waited for that refresh.
            auto again = call("POST", "/account/auth/verify", R"({"challenge_id":"c-2","code":"654321"})");
            EXPECT_EQ(json::parse(again.body), (json{{"profile_pending", true}, {"status", "ok"}}));
        }

        release.set_value();
        EXPECT_TRUE(waitFor([&] { return centerEnabled(app); })) << "installed without anyone asking";
        EXPECT_TRUE(waitFor([&] { return status()["error"] == ""; })) << status().dump();
        EXPECT_EQ(app.channels()->front().ID, "center-de-main");
        if (c.readFailsLate) {
            EXPECT_EQ(reads, 3) << "the loop read it again";
        } else {
            EXPECT_EQ(reads, 1) << "the sign-in's read did it";
        }
        // Assigning an empty jthread stops and joins the old one. That has to come before the
        // account is reset, because the loop works on it by reference.
        loop = std::jthread();
        app.account.reset();
    }
    // The function left from the slow-apply case refers to a promise local to its round, so it
    // must not stay where a later profile command could run it.
    service.duringProfile = nullptr;
}

TEST_F(UserAccount, ImportDuringARefreshFailsThatRefresh) {
    CenterAccount& a = build();
    // Stores dev-1 first, so that the check at the end can tell a discarded reply from one that
    // was stored as dev-2.
    ASSERT_TRUE(a.refresh());
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    service.script("GET /v1/profile", [&, released](const CenterAPICall&) -> Result<FakeService::APIAnswer> {
        entered.set_value();
        released.wait();
        return FakeService::APIAnswer{200, test::profileReply(caPEM, "dev-2")};
    });
    auto refresh = std::async(std::launch::async, [&] { return a.refresh(); });
    // The refresh is now inside its read, begun under the old list. Importing before this point
    // would let it start with the new list, and nothing would conflict.
    entered.get_future().wait();
    test::TestBootstrap next = good();
    next.serial = 2;
    fs::create_directories(dir / "import");
    test::writeBootstrapFiles(dir / "import", test::makeBootstrap(next));
    ASSERT_TRUE(a.importBootstrap(dir / "import"));
    release.set_value();
    ASSERT_EQ(refresh.wait_for(seconds(20)), std::future_status::ready);
    Status st = refresh.get();
    ASSERT_FALSE(st);
    // The caller of the refresh learns that the account changed under it, but the status stays
    // without an error, since the new list is in order and the discarded reply says nothing about
    // it.
    EXPECT_EQ(st.error().message, kAccountChanged);
    EXPECT_EQ(status()["device_id"], "dev-1") << "nothing stored";
    EXPECT_EQ(status()["error"], "");
}

TEST_F(UserAccount, ApplyInstallsTheProfileChannels) {
    struct Case {
        const char* name;
        bool running;
        std::vector<Channel> channels;
        int64_t active;
        std::string error;
        int expectActive;
    };
    const Case cases[] = {
        {"a tunnel runs", true, {publicChannel("center-de-main")}, 0, kDisconnectFirst, 0},
        {"no servers", false, {}, 0, kNoServersYet, 0},
        {"active in the list", false, {publicChannel("center-de-main"), publicChannel("center-nl-main")}, 1, "", 1},
        {"active outside the list", false, {publicChannel("center-de-main")}, 3, "", 0},
    };
    CenterAccount& a = build();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is removed before each case, so that finding none after a refused apply shows
        // that this apply did not write it.
        fs::remove(dir / "center-enabled");
        {
            std::lock_guard lk(service.mu);
            service.running = c.running;
            service.profileChannels = c.channels;
            service.profileActive = c.active;
        }
        Status st = a.apply();
        if (!c.error.empty()) {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message, c.error);
            EXPECT_FALSE(fs::exists(dir / "center-enabled"));
            continue;
        }
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(app.channels()->size(), c.channels.size());
        EXPECT_EQ(app.channels()->front().ID, "center-de-main");
        {
            std::lock_guard lk(app.mu);
            // The service's index is kept when it points into the list, as 1 does with two
            // channels. With one channel an index of 3 points outside, and the first channel is
            // taken instead.
            EXPECT_EQ(app.active, c.expectActive);
        }
        EXPECT_EQ(test::readFile(dir / "center-enabled"), "1");
        // Readable and writable by the owner alone, that is mode 0600.
        EXPECT_EQ(fs::status(dir / "center-enabled").permissions(), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(test::readFile(dir / "update-profile-binding"), updateProfileBinding(kAccountToken, 1));
        EXPECT_TRUE(centerEnabled(app));
        auto sent = service.sent("profile");
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().Token, kAccountToken);
    }
}

TEST_F(UserAccount, SignOutStopsStoresAnEmptyTokenAndKeepsTheList) {
    CenterAccount& a = build();
    // The refresh gives the account a device and an end date, and the apply gives it the
    // center-enabled file, so each thing checked as gone below was there before.
    ASSERT_TRUE(a.refresh());
    service.profileChannels = {publicChannel("center-de-main")};
    ASSERT_TRUE(a.apply());
    service.seen.clear();
    ASSERT_TRUE(a.logout());
    auto seen = service.sent("stop");
    EXPECT_EQ(seen.size(), 1u);
    auto writes = service.sent("credential_write");
    ASSERT_EQ(writes.size(), 1u);
    // The sign-out stores an empty token rather than leaving the credential missing. A missing one
    // would send the next start to the keychain, where an old token could sign the account in
    // again.
    EXPECT_EQ(writes[0].Token, "");
    EXPECT_FALSE(fs::exists(dir / "center-enabled"));
    json s = status();
    EXPECT_FALSE(s["signed_in"]);
    EXPECT_TRUE(s["bootstrap"]);
    EXPECT_EQ(s["device_id"], "");
    EXPECT_EQ(s["ends_at"], nullptr);
    EXPECT_FALSE(centerEnabled(app));
    // Signed out, a refresh makes no call.
    service.seen.clear();
    EXPECT_TRUE(a.refresh());
    EXPECT_TRUE(service.sent("center_api").empty());
}

TEST_F(UserAccount, EveryStatusDuringASignOutIsWhole) {
    // The account status as a poll reads it at every command the sign-out
    // sends the service: signed in with this Mac's device, or signed out
    // without one, never between.
    struct Case {
        const char* what;
        std::string refusal;  // what credential_write answers
        bool signedOut;
    } cases[] = {
        {"stored", "", true},
        {"the store refused", "служба недоступна", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CenterAccount& a = build();
        ASSERT_TRUE(a.refresh());
        ASSERT_EQ(status()["device_id"], "dev-1");
        service.refuseWrite = c.refusal;
        std::vector<json> seen;
        // Reads the status just before and just after the service handles each command. This also
        // requires the sign-out not to hold the lock that statusJSON needs while a command is
        // under way.
        app.daemonRPC = [&](const Command& cmd) {
            seen.push_back(a.statusJSON());
            auto r = service.handle(cmd);
            seen.push_back(a.statusJSON());
            return r;
        };
        EXPECT_EQ(static_cast<bool>(a.logout()), c.signedOut);
        // Puts the fixture's hook back, since the one above refers to variables that end with this
        // round.
        app.daemonRPC = [this](const Command& cmd) { return service.handle(cmd); };
        seen.push_back(status());
        // A single command would give three readings, two around it and the last one, so four or
        // more show that at least two commands were observed.
        ASSERT_GE(seen.size(), 4u);
        for (const json& s : seen) {
            if (s["signed_in"]) EXPECT_EQ(s["device_id"], "dev-1") << s.dump();
            else EXPECT_EQ(s["device_id"], "") << s.dump();
        }
        EXPECT_EQ(seen.back()["signed_in"], !c.signedOut);
        service.refuseWrite.clear();
        // The stored case left an empty credential in the service, and the next round's build has
        // to find the account signed in again.
        service.credential = kAccountToken;
    }
}

TEST_F(UserAccount, SignOutRacingARefreshWaitsForItAndWins) {
    CenterAccount& a = build();
    service.profileChannels = {publicChannel("center-de-main")};
    ASSERT_TRUE(a.apply()) << "personal access on, so the refresh wants to apply";
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    service.script("GET /v1/profile", [&, released](const CenterAPICall&) -> Result<FakeService::APIAnswer> {
        entered.set_value();
        released.wait();
        return FakeService::APIAnswer{200, test::profileReply(caPEM)};
    });
    auto refresh = std::async(std::launch::async, [&] { return a.refresh(); });
    entered.get_future().wait();
    auto logout = std::async(std::launch::async, [&] { return a.logout(); });
    // The sign-out holds the start-up intent lock and waits for the refresh.
    ASSERT_TRUE(waitFor([&] {
        if (app.startupIntentMu.try_lock()) {
            // try_lock succeeding means that the sign-out has not got there yet, so the lock is
            // given back at once and polled again. Releasing the refresh earlier could let it
            // finish before the sign-out began, and nothing would race.
            app.startupIntentMu.unlock();
            return false;
        }
        return true;
    }));
    release.set_value();
    ASSERT_EQ(logout.wait_for(seconds(20)), std::future_status::ready) << "no deadlock";
    ASSERT_EQ(refresh.wait_for(seconds(20)), std::future_status::ready) << "no deadlock";
    EXPECT_TRUE(logout.get());
    Status st = refresh.get();
    ASSERT_FALSE(st) << "its apply comes after the sign-out";
    // The refresh had its profile in hand, but by the time it came to apply it the token was gone,
    // so the apply refuses as it would for anyone signed out.
    EXPECT_EQ(st.error().message, kSignInFirst);
    json s = status();
    EXPECT_FALSE(s["signed_in"]);
    EXPECT_EQ(s["device_id"], "");
    EXPECT_EQ(s["error"], "") << "the signed-out account keeps no refresh text";
    EXPECT_FALSE(fs::exists(dir / "center-enabled"));
    // seen was never cleared here, so the one entry is the apply made before the race.
    EXPECT_EQ(service.sent("profile").size(), 1u) << "only the first apply reached the service";
}

}  // namespace
}  // namespace velor
