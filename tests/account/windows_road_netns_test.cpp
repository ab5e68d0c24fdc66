// A person's road from a fresh install to a connection, at the user helper's
// control socket, through whole processes in a network namespace of the
// test's own: the real system service and the user helper (test build) as
// user 501, both starting engines in test-relay mode, and the fake provider
// behind test nodes. The test sends only what the application's windows send:
// the account window's list import, the sign-in views' calls and the model's
// verification of an opened sign-in link (each followed by the account-status
// poll the model makes after every account call), the power button's POST
// /connect, the disconnect's POST /stop and the status poll's GET /status.
// Nothing asks for the profile to be applied: the sign-in, or the refresh
// that follows it, installs it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/lab_processes.h"
#include "tests/support/netns.h"
#include "tests/support/paths.h"
#include "tests/support/provider_network.h"
#include "tests/support/service_harness.h"
#include "tests/support/user_helper_harness.h"

namespace velor {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using std::chrono::seconds;

constexpr const char* kEmail = "person@example.com";
constexpr const char* kDisconnectFirst = "отключите соединение перед применением серверов";

// The service of a run: without lab channels, as a shipped service starts;
// with lab, a lab channel to the node "de" on the guest password, which the
// user keeps because an earlier sign-out was stored (a first start's empty
// credential would empty the list).
test::ServiceHarness::Options serviceOptions(bool lab) {
    auto o = test::relayServiceOptions();
    std::vector<test::FarLabChannel> channels;
    if (lab) channels.push_back({"lab-de", "Лаборатория", 1, "lab.test.velor.example", test::ProviderNetwork::guestPassword("de")});
    o.channelsJSON = test::farLabChannelsJSON(24080, channels);
    return o;
}

test::ServiceHarness& signedOutBefore(test::ServiceHarness& svc, bool lab, uid_t uid) {
    if (lab) svc.storeSignedOut(uid);
    return svc;
}

struct Road {
    test::ProviderNetwork net;
    test::ServiceHarness svc;
    test::UserHelperHarness user;  // no bundled list: the person imports it
    test::TempDir lists;

    explicit Road(bool lab = false)
        : svc(serviceOptions(lab)), user(signedOutBefore(svc, lab, 501), test::UserHelperHarness::Options{}) {
        ::chmod(lists.path().c_str(), 0755);
        test::writeReadableBootstrapFiles(lists.path(), net.signedList(1));
    }

    std::string why() {
        return user.output() + "\n" + user.journals() + "\n" + svc.stderrText() + "\n" + net.nodeOutput();
    }

    // Both halves run and the helper answers, with no list yet.
    bool start() {
        EXPECT_TRUE(net.ready()) << net.nodeOutput();
        EXPECT_TRUE(svc.running()) << svc.stderrText();
        if (!net.ready() || !svc.running()) return false;
        bool started = user.start();
        EXPECT_TRUE(started) << why();
        if (!started) return false;
        EXPECT_FALSE(user.accountStatus().value("bootstrap", true));
        return true;
    }

    // One call of the account windows, and the account-status poll the model
    // starts when its reply arrives.
    test::HelperReply account(const std::string& method, const std::string& target, const ordered_json& body,
                              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        auto reply = user.request(method, target, method == "GET" ? "" : body.dump(), headers, test::patient(seconds(90)));
        (void)user.accountStatus();
        return reply;
    }

    // The import page: the folder panel chose the folder with the signed list.
    void importList() {
        auto imported = account("POST", "/account/bootstrap", {{"path", lists.path()}});
        EXPECT_EQ(imported.status, 200) << imported.raw << why();
        EXPECT_EQ(imported.body, "{\"serial\":1}\n");
    }

    // The e-mail view asks for the letter; its challenge.
    std::string askForLetter() {
        auto asked = account("POST", "/account/auth/request", {{"email", kEmail}});
        EXPECT_EQ(asked.status, 200) << asked.raw << why();
        return asked.json().value("challenge_id", "");
    }

    // The e-mail view: the code asked for, then the code from the letter; the verify reply.
    test::HelperReply signInByMail() {
        const std::string challenge = askForLetter();
        return account("POST", "/account/auth/verify",
                       {{"challenge_id", challenge}, {"code", net.api.codeFor(challenge)}, {"name", "Mac"}, {"platform", "macOS"}});
    }

    // The letter's link velor://auth?challenge_id=…&link_token=… opened: the
    // running application sends its two values with this Mac's name; the verify reply.
    test::HelperReply openLink(const std::string& challenge) {
        return account("POST", "/account/auth/verify", {{"challenge_id", challenge},
                                                        {"link_token", net.api.linkTokenFor(challenge)},
                                                        {"name", "Mac"},
                                                        {"platform", "macOS"}});
    }

    // The new-device view: a pair request, whose status is polled while the
    // account's other device approves it; the approved status reply.
    test::HelperReply signInByPairing() {
        net.api.signIn(kEmail, "iPhone");  // the account's device that approves
        auto created = account("POST", "/account/pair/requests", {{"name", "Mac"}, {"platform", "macOS"}});
        EXPECT_EQ(created.status, 200) << created.raw << why();
        const std::string id = created.json().value("id", ""), secret = created.json().value("secret", "");
        auto poll = [&] { return account("GET", "/account/pair/status?id=" + id, {}, {{"X-Pair-Secret", secret}}); };
        auto pending = poll();
        EXPECT_EQ(pending.json().value("state", ""), "pending") << pending.raw;
        EXPECT_EQ(net.api.approvePairRequest(id, kEmail), 200);
        auto approved = poll();
        EXPECT_EQ(approved.json().value("state", ""), "approved") << approved.raw;
        return approved;
    }

    // The power button, pressed while off: it connects the active channel,
    // naming it in the query only when the status allows server selection.
    test::HelperReply powerOn() {
        auto st = user.status();
        std::string target = "/connect";
        if (st.value("allow_server_selection", false)) target += "?i=" + std::to_string(st.value("active", 0));
        return user.request("POST", target, "", {}, test::patient(seconds(20)));
    }
    // The disconnect of the power button or the status menu.
    test::HelperReply disconnect() { return user.request("POST", "/stop", "", {}, test::patient(seconds(30))); }

    // The id of the channel the service runs; "" when none runs.
    std::string runningChannelID() {
        auto st = svc.commandOp(user.uid(), "status");
        if (!st.replied || !st.reply.value("running", false)) return "";
        const auto& list = st.reply["channels"];
        int64_t active = st.reply.value("active", int64_t{-1});
        if (!list.is_array() || active < 0 || active >= static_cast<int64_t>(list.size())) return "?";
        return list[static_cast<size_t>(active)].value("id", "?");
    }
    bool profileCommandSent() const { return svc.journalHas("daemon", {"info команда", "op=profile"}); }

    // The profile's channels are the helper's list (the profile names every node, the trial node last).
    bool profileListed() { return user.status()["channels"] == ordered_json::array({"de", "trial"}); }
    bool accessOn() const { return test::readFile(user.stateDir() + "/center-enabled") == "1"; }

    // Connected from the power button on a personal channel, running as GET /status shows it.
    void connectsOnAPersonalChannel() {
        auto connected = powerOn();
        ASSERT_EQ(connected.status, 200) << connected.raw << why();
        EXPECT_EQ(connected.body, "ok");
        auto st = user.status();
        // (Its message may soon carry the health loop's word on the system DNS, which is not set up here.)
        EXPECT_TRUE(st.value("running", false)) << st.dump();
        EXPECT_EQ(runningChannelID().rfind("center-", 0), 0u) << runningChannelID();
        auto stopped = disconnect();
        EXPECT_EQ(stopped.status, 200) << stopped.raw;
        EXPECT_FALSE(user.status().value("running", true));
    }

    // A sign-in whose profile is still to come: nothing reached the service.
    void expectNothingApplied() {
        EXPECT_FALSE(profileCommandSent()) << why();
        EXPECT_FALSE(fs::exists(user.stateDir() + "/center-enabled"));
    }
    // ... and comes later without a request for it; then the power button
    // connects. The service lists the profile before the helper records
    // personal access, and the refresh clears the account's error as it ends.
    void expectAppliedLaterAndConnects() {
        EXPECT_TRUE(test::eventually([&] { return profileListed() && accessOn(); }, seconds(60)))
            << user.status().dump() << why();
        EXPECT_TRUE(test::eventually([&] { return user.accountStatus().value("error", "?").empty(); }, seconds(10)))
            << user.accountStatus().dump();
        connectsOnAPersonalChannel();
    }

    void expectCleanEnd() {
        EXPECT_EQ(net.api.violations(), std::vector<std::string>{});
        EXPECT_EQ(user.stop(), 0) << why();
    }
};

// Import, sign in, connect: the sign-in's reply comes back with the profile
// installed, and the power button connects a personal channel.
void signInAndConnect(const std::function<test::HelperReply(Road&)>& signIn) {
    Road road;
    ASSERT_TRUE(road.start());
    road.importList();
    auto before = road.user.status();
    EXPECT_EQ(before["channels"], ordered_json::array()) << before.dump();

    auto signedIn = signIn(road);
    ASSERT_EQ(signedIn.status, 200) << signedIn.raw << road.why();
    EXPECT_FALSE(signedIn.json().contains("profile_pending")) << signedIn.body << road.why();
    EXPECT_FALSE(signedIn.json().contains("api_token")) << signedIn.body;
    auto account = road.user.accountStatus();
    EXPECT_TRUE(account.value("signed_in", false)) << account.dump();
    EXPECT_TRUE(account.value("active", false)) << account.dump();
    EXPECT_EQ(account.value("error", "?"), "") << account.dump();
    EXPECT_TRUE(road.profileCommandSent()) << road.why();
    EXPECT_TRUE(road.profileListed()) << road.user.status().dump() << road.why();
    EXPECT_TRUE(road.accessOn());
    EXPECT_TRUE(fs::exists(road.user.stateDir() + "/update-profile-binding")) << "the update service's binding";

    road.connectsOnAPersonalChannel();
    road.expectCleanEnd();
}

TEST(WindowsRoadThroughNodes, SignedInByMailCodeThePowerButtonConnects) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns([] { signInAndConnect([](Road& r) { return r.signInByMail(); }); }, 240), 0);
}

TEST(WindowsRoadThroughNodes, SignedInByDevicePairingThePowerButtonConnects) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns([] { signInAndConnect([](Road& r) { return r.signInByPairing(); }); }, 240), 0);
}

// The letter's link in place of its code. Opened once more, it finds its
// challenge used, and the sign-in stands.
test::HelperReply signInByLinkOpenedTwice(Road& r) {
    const std::string challenge = r.askForLetter();
    auto signedIn = r.openLink(challenge);
    auto again = r.openLink(challenge);
    EXPECT_EQ(again.status, 400) << again.raw << r.why();
    EXPECT_EQ(again.json(), (ordered_json{{"error", "code_used"}})) << again.raw;
    return signedIn;
}

TEST(WindowsRoadThroughNodes, SignedInByMailLinkThePowerButtonConnects) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns([] { signInAndConnect(signInByLinkOpenedTwice); }, 240), 0);
}

// An account without an active subscription: the sign-in succeeds without an
// error, no profile command reaches the service, and the power button finds
// no channel to connect.
void inactiveAccount() {
    Road road;
    road.net.api.modifyAccount(kEmail, [](test::FakeAccount& a) { a.active = false; });
    ASSERT_TRUE(road.start());
    road.importList();
    auto signedIn = road.signInByMail();
    ASSERT_EQ(signedIn.status, 200) << signedIn.raw << road.why();
    EXPECT_FALSE(signedIn.json().contains("profile_pending")) << signedIn.body;
    auto account = road.user.accountStatus();
    EXPECT_TRUE(account.value("signed_in", false)) << account.dump();
    EXPECT_FALSE(account.value("active", true)) << account.dump();
    EXPECT_EQ(account.value("error", "?"), "") << account.dump();

    auto refused = road.powerOn();
    EXPECT_EQ(refused.status, 502) << refused.raw;
    EXPECT_EQ(refused.body, "канал не найден\n");
    auto st = road.user.status();
    EXPECT_FALSE(st.value("running", true)) << st.dump();
    EXPECT_EQ(st.value("message", ""), "канал не найден");
    EXPECT_EQ(st["channels"], ordered_json::array());
    road.expectNothingApplied();
    road.expectCleanEnd();
}

TEST(WindowsRoadThroughNodes, AnInactiveAccountGetsNoProfileAndNoConnection) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns(inactiveAccount, 240), 0);
}

// The windows' polls while the tunnel stays up, for `span`: GET /status and
// the account status once a second; the account keeps showing the refusal.
void pollWhileConnected(Road& road, std::chrono::seconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        EXPECT_TRUE(road.user.status().value("running", false));
        EXPECT_EQ(road.user.accountStatus().value("error", "?"), kDisconnectFirst);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

// Signed in while a lab channel runs: the profile waits, refused in the
// account's error, without being read again while the tunnel stays up; once
// the person disconnects, the refresh loop installs it within seconds; the
// power button then connects a personal channel.
void tunnelRunningAtSignIn() {
    Road road(true);
    ASSERT_TRUE(road.start());
    road.importList();
    auto lab = road.powerOn();
    ASSERT_EQ(lab.status, 200) << lab.raw << road.why();
    ASSERT_EQ(road.runningChannelID(), "lab-de");

    auto signedIn = road.signInByMail();
    ASSERT_EQ(signedIn.status, 200) << signedIn.raw << road.why();
    EXPECT_TRUE(signedIn.json().value("profile_pending", false)) << signedIn.body;
    auto account = road.user.accountStatus();
    EXPECT_TRUE(account.value("signed_in", false)) << account.dump();
    EXPECT_EQ(account.value("error", "?"), kDisconnectFirst) << account.dump();
    EXPECT_EQ(road.runningChannelID(), "lab-de") << "the running tunnel is left alone";
    road.expectNothingApplied();

    // Long enough for the old back-off's three reads (after 0, 5 and 15 s).
    const size_t reads = road.net.api.requestsTo("/v1/profile").size();
    pollWhileConnected(road, seconds(25));
    EXPECT_EQ(road.net.api.requestsTo("/v1/profile").size(), reads) << "nothing read while the tunnel ran";
    road.expectNothingApplied();

    auto stopped = road.disconnect();
    ASSERT_EQ(stopped.status, 200) << stopped.raw;
    EXPECT_TRUE(test::eventually([&] { return road.profileListed() && road.accessOn(); }, seconds(10)))
        << road.user.status().dump() << road.why();
    EXPECT_EQ(road.net.api.requestsTo("/v1/profile").size(), reads + 1) << "only the service's read for the install";
    road.expectAppliedLaterAndConnects();
    road.expectCleanEnd();
}

TEST(WindowsRoadThroughNodes, ATunnelRunningAtSignInGivesWayToTheProfileOnceStopped) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns(tunnelRunningAtSignIn, 240), 0);
}

// Signed in while the provider could not give the profile, then the user
// helper starts again (as at the next login): its first refresh installs the
// profile, and the power button connects.
void restartBeforeTheApply() {
    Road road;
    ASSERT_TRUE(road.start());
    road.importList();
    road.net.api.script("GET", "/v1/profile", test::FakeReply::json(503, R"({"error":"maintenance"})"));
    auto signedIn = road.signInByMail();
    ASSERT_EQ(signedIn.status, 200) << signedIn.raw << road.why();
    EXPECT_TRUE(signedIn.json().value("profile_pending", false)) << signedIn.body;
    EXPECT_EQ(road.user.stop(), 0) << road.why();
    road.expectNothingApplied();

    road.net.api.clearScripts();
    ASSERT_TRUE(road.user.start()) << road.why();
    EXPECT_TRUE(road.user.accountStatus().value("signed_in", false));
    road.expectAppliedLaterAndConnects();
    road.expectCleanEnd();
}

TEST(WindowsRoadThroughNodes, AUserHelperStartedAgainBeforeTheApplyAppliesAtItsFirstRefresh) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns(restartBeforeTheApply, 240), 0);
}

}  // namespace
}  // namespace velor
