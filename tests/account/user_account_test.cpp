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

class UserAccount : public test::UserAccountTest {};

using test::waitFor;

Channel publicChannel(const std::string& id) {
    Channel c;
    c.ID = id;
    c.Name = id;
    c.Type = "quic";
    return c;
}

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
    fs::remove(bundle + "/b.json");
    fs::remove(bundle + "/b.sig");
    EXPECT_TRUE(status()["bootstrap"]);
}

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
        ASSERT_TRUE(sim::setKeychainFailure(root.path(), ::geteuid(), 0));
        c.keychain();
        {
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
            EXPECT_FALSE(writes[0].FreshLogin);
            // The next start finds the credential stored and leaves the keychain alone.
            ASSERT_TRUE(sim::setKeychainFailure(root.path(), ::geteuid(), -25293));
            build();
            EXPECT_EQ(status()["keychain_error"], false);
            EXPECT_EQ(service.sent("credential_write").size(), 1u);
        }
    }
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
    ASSERT_TRUE(a.logout());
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
    EXPECT_EQ(*r, R"({"a":"<b>","z":1})") << "sorted, without the token; the refresh succeeded";
    auto writes = service.sent("credential_write");
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().Token, "new-token");
    EXPECT_TRUE(writes.back().FreshLogin);
    json s = status();
    EXPECT_TRUE(s["signed_in"]);
    EXPECT_EQ(s["device_id"], "dev-1");

    // A refresh that fails adds profile_pending.
    service.answer("GET /v1/profile", 503, {{"error", "maintenance"}});
    auto again = a.acceptToken(R"({"api_token":"newer-token"})");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, R"({"profile_pending":true})");
}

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
    service.refuseWrite.clear();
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
    ManualClock inner{SysTime(std::chrono::seconds(test::kNow))};
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::chrono::nanoseconds> waits;

    SysTime now() override { return inner.now(); }
    MonoTime steadyNow() override { return inner.steadyNow(); }
    bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
        {
            std::lock_guard lk(mu);
            waits.push_back(d);
        }
        cv.notify_all();
        return inner.sleepFor(d, std::move(stop));
    }
    std::chrono::nanoseconds waitNumber(size_t n) {
        std::unique_lock lk(mu);
        bool got = cv.wait_for(lk, std::chrono::seconds(20), [&] { return waits.size() >= n; });
        return got ? waits[n - 1] : std::chrono::nanoseconds(-1);
    }
};

TEST_F(UserAccount, RefreshLoopBacksOffAndWakes) {
    scoped.reset();
    RecordingClock rec;
    ScopedClock use(rec);
    CenterAccount& a = build();
    service.answer("GET /v1/profile", 503, {{"error", "maintenance"}});
    std::jthread loop([&a](std::stop_token stop) { a.runRefreshLoop(stop); });
    const seconds expected[] = {seconds(5), seconds(10), seconds(20), seconds(30), seconds(30)};
    size_t n = 0;
    for (seconds want : expected) {
        EXPECT_EQ(rec.waitNumber(++n), want) << "wait " << n;
        rec.inner.waitForSleepers(1);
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
        Status st = a.refresh();
        EXPECT_EQ(st ? std::string() : st.error().message, c.error);
        EXPECT_EQ(status()["error"], c.error);
        EXPECT_EQ(status()["active"], c.active);
        EXPECT_EQ(service.sent("profile").size(), c.profileOps);
        EXPECT_EQ(centerEnabled(app), c.enabledAfter);
        EXPECT_EQ(fs::exists(dir / "center-enabled"), c.enabledAfter);
        if (c.profileOps && c.enabledAfter) {
            EXPECT_EQ(app.channels()->front().ID, "center-de-main");
        }
    }
}

// A sign-in while a tunnel runs: the reply says the profile is pending, the
// loop starts its back-off at once, and the first retry after the tunnel
// stopped applies the profile.
TEST_F(UserAccount, ASignInWhileATunnelRunsIsAppliedByTheLoopOnceItStops) {
    scoped.reset();
    RecordingClock rec;
    ScopedClock use(rec);
    CenterAccount& a = build();
    ASSERT_TRUE(a.logout());
    // The loop's waits, past those of the pending token's timer on the same clock.
    size_t seen = 0;
    auto loopWait = [&] {
        for (;;) {
            auto w = rec.waitNumber(++seen);
            if (w != kPendingTokenLife) return w;
        }
    };
    std::jthread loop([&a](std::stop_token stop) { a.runRefreshLoop(stop); });
    EXPECT_EQ(loopWait(), seconds(600)) << "signed out, the refresh has nothing to do";
    {
        std::lock_guard lk(service.mu);
        service.running = true;
        service.seen.clear();
    }
    auto r = a.acceptToken(R"({"api_token":"new-token"})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, R"({"profile_pending":true})");
    EXPECT_EQ(loopWait(), seconds(5)) << "woken: the loop's own refresh failed too";
    EXPECT_EQ(status()["error"], kDisconnectFirst);
    EXPECT_TRUE(service.sent("profile").empty()) << "refused before the service is asked";
    EXPECT_FALSE(centerEnabled(app));

    {
        std::lock_guard lk(service.mu);
        service.running = false;
    }
    rec.inner.waitForSleepers(1);
    rec.inner.advance(seconds(5));
    EXPECT_EQ(loopWait(), seconds(600));
    EXPECT_TRUE(centerEnabled(app));
    EXPECT_EQ(service.sent("profile").size(), 1u);
    EXPECT_EQ(status()["error"], "");
    EXPECT_EQ(app.channels()->front().ID, "center-de-main");
    loop.request_stop();
}

TEST_F(UserAccount, ImportDuringARefreshFailsThatRefresh) {
    CenterAccount& a = build();
    ASSERT_TRUE(a.refresh());
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    service.script("GET /v1/profile", [&, released](const CenterAPICall&) -> Result<FakeService::APIAnswer> {
        entered.set_value();
        released.wait();
        return FakeService::APIAnswer{200, test::profileReply(caPEM, "dev-2")};
    });
    auto refresh = std::async(std::launch::async, [&] { return a.refresh(); });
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
            EXPECT_EQ(app.active, c.expectActive);
        }
        EXPECT_EQ(test::readFile(dir / "center-enabled"), "1");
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
    ASSERT_TRUE(a.refresh());
    service.profileChannels = {publicChannel("center-de-main")};
    ASSERT_TRUE(a.apply());
    service.seen.clear();
    ASSERT_TRUE(a.logout());
    auto seen = service.sent("stop");
    EXPECT_EQ(seen.size(), 1u);
    auto writes = service.sent("credential_write");
    ASSERT_EQ(writes.size(), 1u);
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
        app.daemonRPC = [&](const Command& cmd) {
            seen.push_back(a.statusJSON());
            auto r = service.handle(cmd);
            seen.push_back(a.statusJSON());
            return r;
        };
        EXPECT_EQ(static_cast<bool>(a.logout()), c.signedOut);
        app.daemonRPC = [this](const Command& cmd) { return service.handle(cmd); };
        seen.push_back(status());
        ASSERT_GE(seen.size(), 4u);
        for (const json& s : seen) {
            if (s["signed_in"]) EXPECT_EQ(s["device_id"], "dev-1") << s.dump();
            else EXPECT_EQ(s["device_id"], "") << s.dump();
        }
        EXPECT_EQ(seen.back()["signed_in"], !c.signedOut);
        service.refuseWrite.clear();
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
    EXPECT_EQ(st.error().message, kSignInFirst);
    json s = status();
    EXPECT_FALSE(s["signed_in"]);
    EXPECT_EQ(s["device_id"], "");
    EXPECT_EQ(s["error"], "") << "the signed-out account keeps no refresh text";
    EXPECT_FALSE(fs::exists(dir / "center-enabled"));
    EXPECT_EQ(service.sent("profile").size(), 1u) << "only the first apply reached the service";
}

}  // namespace
}  // namespace velor
