// The user helper's account as a new user meets it, through whole processes in
// a network namespace of the test's own: the user helper (test build) as user
// 501 beside the real system service, both starting engines in test-relay
// mode, and the fake provider behind test nodes on far hosts. Signed out, the
// helper's own engine carries its calls through the signed list's trial node;
// signed in, the service relays them. GET /account/status is read after every
// step.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/account/session_support.h"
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

constexpr const char* kNewEmail = "new@example.com";

// The account status with the keys a test looks at; the rest must be there too.
struct AccountView {
    bool signedIn = false, bootstrap = false, pending = false, keychainError = false, active = false;
    std::string error, plan, deviceID;
};

AccountView view(const ordered_json& j) {
    AccountView v;
    EXPECT_TRUE(j.is_object()) << j.dump();
    if (!j.is_object()) return v;
    for (const char* key : {"active", "allow_server_selection", "bootstrap", "device_id", "ends_at", "error",
                            "keychain_error", "pending_credentials", "plan", "revision", "signed_in"})
        EXPECT_TRUE(j.contains(key)) << key << " missing from " << j.dump();
    v.signedIn = j.value("signed_in", false);
    v.bootstrap = j.value("bootstrap", false);
    v.pending = j.value("pending_credentials", false);
    v.keychainError = j.value("keychain_error", false);
    v.active = j.value("active", false);
    v.error = j.value("error", "?");
    v.plan = j.value("plan", "?");
    v.deviceID = j.value("device_id", "?");
    return v;
}

// The provider, the service and the user helper of one run; the helper not started.
struct Run {
    test::ProviderNetwork net;
    test::ServiceHarness svc{test::relayServiceOptions()};
    test::UserHelperHarness user{svc, helperOptions(net)};

    static test::UserHelperHarness::Options helperOptions(const test::ProviderNetwork& n) {
        test::UserHelperHarness::Options o;
        o.bundled = n.signedList(1);
        return o;
    }

    bool ready() {
        EXPECT_TRUE(net.ready()) << net.nodeOutput();
        EXPECT_TRUE(svc.running()) << svc.stderrText();
        return net.ready() && svc.running();
    }
    // Every call kept the transport contract, and the helper ends cleanly at SIGTERM.
    void expectCleanEnd() {
        EXPECT_EQ(net.api.violations(), std::vector<std::string>{});
        EXPECT_EQ(user.stop(), 0) << why();
    }
    std::string why() { return user.output() + "\n" + user.journals() + "\n" + net.nodeOutput(); }
    // The channel names the helper lists once the profile is applied: the profile's nodes, in its order.
    ordered_json profileChannels() const { return ordered_json::array({"de", "trial"}); }
    std::string credentialPath() const { return svc.stateDir() + "/credentials/" + std::to_string(user.uid()) + ".token"; }
    std::string storedCredential() const { return test::readFile(credentialPath()); }

    // E-mail sign-in through the account routes; the verify reply.
    test::HelperReply signInByMail(const std::string& email) {
        auto asked = user.post("/account/auth/request", {{"email", email}});
        EXPECT_EQ(asked.status, 200) << asked.raw << why();
        auto challenge = asked.json().value("challenge_id", "");
        return user.post("/account/auth/verify", {{"challenge_id", challenge},
                                                  {"code", net.api.codeFor(challenge)},
                                                  {"name", "Mac"},
                                                  {"platform", "macOS"}});
    }
};

void firstStartToSignOut() {
    Run run;
    ASSERT_TRUE(run.ready());
    test::UserHelperHarness& user = run.user;
    ASSERT_TRUE(user.start()) << run.why();

    // First start: the bundled list is read, and the legacy keychain (empty)
    // was asked once, which stored an empty credential with the service.
    AccountView v = view(user.accountStatus());
    EXPECT_TRUE(v.bootstrap);
    EXPECT_FALSE(v.signedIn);
    EXPECT_FALSE(v.pending);
    EXPECT_FALSE(v.keychainError);
    EXPECT_EQ(v.error, "");
    ASSERT_TRUE(fs::exists(run.credentialPath())) << run.why();
    EXPECT_EQ(run.storedCredential(), "");
    EXPECT_FALSE(fs::exists(user.stateDir() + "/bootstrap.json"));
    // Another user gets nothing from this user's helper.
    auto stranger = user.requestAs(user.uid() + 1, "GET", "/account/status");
    EXPECT_EQ(stranger.status, 0) << stranger.raw;
    EXPECT_EQ(stranger.raw, "");

    // The keychain was asked once: an item that appears later is not read.
    ASSERT_EQ(user.keychain({"set", "com.mossbanker.velor", "account", run.net.api.signIn("old@example.com")}).status, 0);
    ASSERT_TRUE(user.restart()) << run.why();
    EXPECT_FALSE(view(user.accountStatus()).signedIn);
    EXPECT_EQ(run.storedCredential(), "");
    ASSERT_EQ(user.keychain({"remove", "com.mossbanker.velor", "account"}).status, 0);

    // Import: a newer list replaces the bundled one in bootstrap.json (0600);
    // an older one is refused and changes nothing.
    test::TempDir lists;
    ::chmod(lists.path().c_str(), 0755);
    for (int serial : {2, 1}) {
        const std::string dir = lists / ("serial-" + std::to_string(serial));
        fs::create_directory(dir);
        test::writeReadableBootstrapFiles(dir, run.net.signedList(serial));
    }
    auto imported = user.post("/account/bootstrap", {{"path", lists / "serial-2"}});
    EXPECT_EQ(imported.status, 200) << imported.raw;
    EXPECT_EQ(imported.body, "{\"serial\":2}\n");
    struct stat st{};
    ASSERT_EQ(::stat((user.stateDir() + "/bootstrap.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, user.uid());
    const std::string stored = test::readFile(user.stateDir() + "/bootstrap.json");
    auto older = user.post("/account/bootstrap", {{"path", lists / "serial-1"}});
    EXPECT_EQ(older.status, 400) << older.raw;
    EXPECT_FALSE(older.json().value("error", "").empty()) << older.raw;
    EXPECT_EQ(test::readFile(user.stateDir() + "/bootstrap.json"), stored);
    v = view(user.accountStatus());
    EXPECT_TRUE(v.bootstrap);
    EXPECT_EQ(v.error, "");

    // E-mail sign-in: signed out, the calls leave through the trial node.
    auto verified = run.signInByMail(kNewEmail);
    ASSERT_EQ(verified.status, 200) << verified.raw << run.why();
    auto reply = verified.json();
    EXPECT_FALSE(reply.contains("api_token")) << "the token stays in the helper: " << verified.body;
    EXPECT_FALSE(reply.contains("profile_pending")) << verified.body;
    EXPECT_EQ(reply.value("email", ""), kNewEmail);
    for (const auto& r : run.net.api.requestsTo("/v1/auth/request")) EXPECT_EQ(r.node, "trial");
    const auto minted = run.net.api.account(kNewEmail).devices;
    ASSERT_EQ(minted.size(), 1u);
    EXPECT_EQ(minted[0].id, reply.value("device_id", "-"));
    auto live = run.net.api.liveTokens();
    EXPECT_NE(std::find(live.begin(), live.end(), run.storedCredential()), live.end()) << "a live token stored with the service";
    v = view(user.accountStatus());
    EXPECT_TRUE(v.signedIn);
    EXPECT_FALSE(v.pending);
    EXPECT_TRUE(v.active);
    EXPECT_EQ(v.plan, "Месяц");
    EXPECT_EQ(v.deviceID, reply.value("device_id", "-"));
    EXPECT_EQ(v.error, "");

    // The sign-in applied the profile: the service installed it, and the
    // helper's channel list is the profile's.
    auto status = user.status();
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status["channels"], run.profileChannels()) << status.dump();
    EXPECT_EQ(test::readFile(user.stateDir() + "/center-enabled"), "1");
    v = view(user.accountStatus());
    EXPECT_TRUE(v.signedIn);
    EXPECT_EQ(v.error, "");

    // Sign-out: the service's credential is emptied, the account is signed out.
    auto out = user.post("/account/logout");
    ASSERT_EQ(out.status, 200) << out.raw << run.why();
    EXPECT_EQ(out.body, "{\"status\":\"signed_out\"}\n");
    EXPECT_EQ(run.storedCredential(), "");
    EXPECT_FALSE(fs::exists(user.stateDir() + "/center-enabled"));
    v = view(user.accountStatus());
    EXPECT_FALSE(v.signedIn);
    EXPECT_FALSE(v.pending);
    EXPECT_EQ(v.deviceID, "");
    EXPECT_EQ(v.error, "");

    run.expectCleanEnd();
}

TEST(UserHelperAccountThroughNodes, FirstStartImportSignInAndSignOut) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns(firstStartToSignOut, 240), 0);
}

// The status of a pair request as the new device reads it, with its secret.
test::HelperReply pairStatus(test::UserHelperHarness& user, const std::string& id, const std::string& secret) {
    return user.request("GET", "/account/pair/status?id=" + id, "", {{"X-Pair-Secret", secret}});
}

void pairingBothWays() {
    Run run;
    ASSERT_TRUE(run.ready());
    test::UserHelperHarness& user = run.user;
    test::FakeProvider& api = run.net.api;
    ASSERT_TRUE(user.start()) << run.why();
    api.signIn(kNewEmail, "Старый Мак");  // the account's first device
    api.modifyAccount(kNewEmail, [](test::FakeAccount& a) { a.devicesLimit = 10; });

    // By request: this Mac asks, a signed-in device approves, the status hands the token over once.
    auto asked = user.post("/account/pair/requests", {{"name", "Новый Мак"}, {"platform", "macos"}});
    ASSERT_EQ(asked.status, 200) << asked.raw << run.why();
    auto request = asked.json();
    const std::string id = request.value("id", ""), secret = request.value("secret", "");
    ASSERT_FALSE(id.empty() || secret.empty()) << asked.body;
    auto waiting = pairStatus(user, id, secret);
    EXPECT_EQ(waiting.status, 200) << waiting.raw;
    EXPECT_EQ(waiting.json().value("state", ""), "pending");
    EXPECT_FALSE(view(user.accountStatus()).signedIn);
    auto wrongSecret = pairStatus(user, id, "ps-wrong");
    EXPECT_EQ(wrongSecret.status, 403) << wrongSecret.raw;
    EXPECT_EQ(wrongSecret.body, "{\"error\":\"forbidden\"}\n");
    ASSERT_EQ(api.approvePairRequest(id, kNewEmail), 200);
    auto taken = pairStatus(user, id, secret);
    ASSERT_EQ(taken.status, 200) << taken.raw << run.why();
    EXPECT_EQ(taken.json().value("state", ""), "approved");
    EXPECT_FALSE(taken.json().contains("api_token")) << taken.body;
    AccountView v = view(user.accountStatus());
    EXPECT_TRUE(v.signedIn);
    EXPECT_TRUE(v.active);
    EXPECT_EQ(v.error, "");
    EXPECT_FALSE(run.storedCredential().empty());
    for (const auto& r : api.requestsTo("/v1/pair/requests")) EXPECT_EQ(r.node, "trial") << "asked while signed out";

    // Signed in, this Mac approves others: a request by its QR token (inspect,
    // approve), one by its code, and a pair code it shows (claimed elsewhere,
    // then approved here). Every call is relayed by the service.
    auto other = api.openPairRequest("Ноутбук");
    auto inspected = user.post("/account/pair/inspect", {{"id", other.id}, {"qr_token", other.qrToken}});
    ASSERT_EQ(inspected.status, 200) << inspected.raw << run.why();
    EXPECT_EQ(inspected.json().value("name", ""), "Ноутбук");
    auto approved = user.post("/account/pair/approve", {{"id", other.id}, {"qr_token", other.qrToken}});
    EXPECT_EQ(approved.status, 200) << approved.raw;
    EXPECT_EQ(approved.body, "{\"status\":\"approved\"}\n");
    auto again = user.post("/account/pair/approve", {{"id", other.id}, {"qr_token", other.qrToken}});
    EXPECT_EQ(again.status, 409) << again.raw;
    EXPECT_EQ(again.body, "{\"error\":\"already_used\"}\n");

    auto byCode = api.openPairRequest("Планшет", "ipados");
    auto seen = user.post("/account/pair/device-code/inspect", {{"code", byCode.code}});
    ASSERT_EQ(seen.status, 200) << seen.raw;
    EXPECT_EQ(seen.json().value("request_id", ""), byCode.id);
    EXPECT_EQ(seen.json().value("platform", ""), "ipados");
    auto codeApproved = user.post("/account/pair/device-code/approve", {{"code", byCode.code}, {"request_id", byCode.id}});
    EXPECT_EQ(codeApproved.status, 200) << codeApproved.raw;

    auto shown = user.post("/account/pair/codes");
    ASSERT_EQ(shown.status, 200) << shown.raw;
    const std::string codeID = shown.json().value("id", ""), code = shown.json().value("code", "");
    auto unclaimed = user.get("/account/pair/code-status?id=" + codeID);
    EXPECT_EQ(unclaimed.json().value("status", ""), "pending") << unclaimed.raw;
    auto claimer = api.openPairRequest("Телефон", "ios");
    ASSERT_EQ(api.claimPairCode(claimer.id, code), 200);
    auto claimedHere = user.get("/account/pair/code-status?id=" + codeID);
    ASSERT_EQ(claimedHere.status, 200) << claimedHere.raw;
    EXPECT_EQ(claimedHere.json().value("status", ""), "claimed");
    EXPECT_EQ(claimedHere.json().value("request_id", ""), claimer.id);
    EXPECT_EQ(claimedHere.json().value("name", ""), "Телефон");
    auto codeApprove = user.post("/account/pair/code-approve", {{"id", codeID}, {"request_id", claimer.id}});
    EXPECT_EQ(codeApprove.status, 200) << codeApprove.raw;
    EXPECT_EQ(codeApprove.body, "{\"status\":\"approved\"}\n");
    EXPECT_EQ(user.get("/account/pair/code-status?id=" + codeID).json().value("status", ""), "approved");
    for (const auto& name : {"Ноутбук", "Планшет", "Телефон"}) {
        bool added = false;
        for (const auto& d : api.account(kNewEmail).devices) added = added || d.name == name;
        EXPECT_TRUE(added) << name;
    }
    for (const auto& r : api.requestsTo("/v1/pair/codes")) EXPECT_EQ(r.node, "de") << "relayed through the profile's node";

    // By code: signed out again, this Mac claims the code another device shows,
    // which that device approves; the status takes the token.
    ASSERT_EQ(user.post("/account/logout").status, 200);
    EXPECT_FALSE(view(user.accountStatus()).signedIn);
    auto shownElsewhere = api.openPairCode(kNewEmail);
    auto mine = user.post("/account/pair/requests", {{"name", "Новый Мак"}, {"platform", "macos"}}).json();
    const std::string myID = mine.value("id", ""), mySecret = mine.value("secret", "");
    auto claimed = user.post("/account/pair/claim", {{"id", myID}, {"code", shownElsewhere.code}, {"secret", mySecret}});
    EXPECT_EQ(claimed.status, 200) << claimed.raw << run.why();
    EXPECT_EQ(claimed.body, "{\"status\":\"claimed\"}\n");
    auto reused = user.post("/account/pair/claim", {{"id", myID}, {"code", shownElsewhere.code}, {"secret", mySecret}});
    EXPECT_EQ(reused.status, 409) << reused.raw;
    EXPECT_FALSE(view(user.accountStatus()).signedIn);
    ASSERT_EQ(api.approvePairCode(shownElsewhere.id), 200);
    auto tokenTaken = pairStatus(user, myID, mySecret);
    ASSERT_EQ(tokenTaken.status, 200) << tokenTaken.raw;
    EXPECT_EQ(tokenTaken.json().value("state", ""), "approved");
    v = view(user.accountStatus());
    EXPECT_TRUE(v.signedIn);
    EXPECT_EQ(v.error, "");

    run.expectCleanEnd();
}

TEST(UserHelperAccountThroughNodes, PairingByRequestAndByCode) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns(pairingBothWays, 240), 0);
}

// The legacy keychain: a failing read leaves the user signed out with the
// keychain error until a retry reads it; once a credential is stored the
// keychain is not asked again. A token store the service refuses keeps the
// token pending, and a retry stores it.
void keychainAndRefusedStore() {
    Run run;
    ASSERT_TRUE(run.ready());
    test::UserHelperHarness& user = run.user;
    test::FakeProvider& api = run.net.api;
    const std::string legacy = api.signIn(kNewEmail, "Этот Мак");

    ASSERT_EQ(user.keychain({"set", "com.mossbanker.velor", "account", legacy}).status, 0);
    ASSERT_EQ(user.keychain({"fail", "-25293"}).status, 0);
    ASSERT_TRUE(user.start()) << run.why();
    AccountView v = view(user.accountStatus());
    EXPECT_FALSE(v.signedIn);
    EXPECT_TRUE(v.keychainError);
    EXPECT_EQ(v.error, "Не удалось прочитать сохранённый вход. Проверьте помощник и повторите.");
    EXPECT_FALSE(fs::exists(run.credentialPath())) << "nothing stored from a failed read";
    auto stillFailing = user.post("/account/keychain/retry");
    EXPECT_EQ(stillFailing.status, 400) << stillFailing.raw;
    EXPECT_EQ(stillFailing.body, "{\"error\":\"Не удалось прочитать сохранённый вход. Проверьте помощник и повторите.\"}\n");
    EXPECT_TRUE(view(user.accountStatus()).keychainError);

    // The read works again: the token is taken and stored. The service has no
    // current node for a token that came without a sign-in, so the profile
    // read the retry ends with asks for one.
    ASSERT_EQ(user.keychain({"fail", "0"}).status, 0);
    auto retried = user.post("/account/keychain/retry");
    EXPECT_EQ(retried.status, 400) << retried.raw << run.why();
    EXPECT_EQ(retried.body, "{\"error\":\"нет сохранённой текущей ноды; войдите заново\"}\n");
    v = view(user.accountStatus());
    EXPECT_TRUE(v.signedIn);
    EXPECT_FALSE(v.keychainError);
    EXPECT_EQ(v.error, "нет сохранённой текущей ноды; войдите заново");
    EXPECT_EQ(run.storedCredential(), legacy);

    // Stored now: a changed keychain item is not read at the next start.
    ASSERT_EQ(user.keychain({"set", "com.mossbanker.velor", "account", "tok-other"}).status, 0);
    ASSERT_TRUE(user.restart()) << run.why();
    EXPECT_TRUE(view(user.accountStatus()).signedIn);
    EXPECT_EQ(run.storedCredential(), legacy);

    // A sign-in whose token the service cannot store (no console user to own
    // it): the token waits, the status says so, a retry stores it.
    ASSERT_EQ(user.post("/account/logout").status, 200);
    run.svc.setConsoleOwner(0);
    auto verified = run.signInByMail(kNewEmail);
    EXPECT_EQ(verified.status, 400) << verified.raw;
    EXPECT_EQ(verified.body, "{\"error\":\"Не удалось сохранить вход. Проверьте помощник и повторите.\"}\n");
    v = view(user.accountStatus());
    EXPECT_FALSE(v.signedIn);
    EXPECT_TRUE(v.pending);
    EXPECT_TRUE(v.keychainError);
    EXPECT_EQ(v.error, "Не удалось сохранить вход. Проверьте помощник и повторите.");
    run.svc.setConsoleOwner(user.uid());
    EXPECT_EQ(run.storedCredential(), "") << "the sign-out's empty credential";
    retried = user.post("/account/keychain/retry");
    ASSERT_EQ(retried.status, 200) << retried.raw << run.why();
    v = view(user.accountStatus());
    EXPECT_TRUE(v.signedIn);
    EXPECT_FALSE(v.pending);
    EXPECT_FALSE(v.keychainError);
    EXPECT_TRUE(v.active) << "stored as a fresh sign-in: the profile read went through the trial node";
    EXPECT_EQ(v.error, "");
    EXPECT_FALSE(run.storedCredential().empty());
    EXPECT_NE(run.storedCredential(), legacy);

    run.expectCleanEnd();
}

TEST(UserHelperAccountThroughNodes, KeychainRetryAndARefusedTokenStore) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns(keychainAndRefusedStore, 240), 0);
}

// After a restart of both halves the applied profile is awaited: a connect is
// refused in plain words (and wakes the refresh) until the profile is back,
// then it connects through the profile's node.
void connectWhileTheProfileIsAwaited() {
    Run run;
    ASSERT_TRUE(run.ready());
    test::UserHelperHarness& user = run.user;
    test::FakeProvider& api = run.net.api;
    ASSERT_TRUE(user.start()) << run.why();
    auto signedIn = run.signInByMail(kNewEmail);
    ASSERT_EQ(signedIn.status, 200) << run.why();
    ASSERT_FALSE(signedIn.json().contains("profile_pending")) << signedIn.raw << run.why();

    // The provider stops answering the profile; both halves start again.
    api.script("GET", "/v1/profile", test::FakeReply::json(503, R"({"error":"maintenance"})"));
    EXPECT_EQ(user.stop(), 0);
    EXPECT_EQ(run.svc.stop(), 0) << run.svc.stderrText();
    ASSERT_TRUE(run.svc.start()) << run.svc.stderrText();
    ASSERT_TRUE(user.start()) << run.why();
    auto refused = user.request("POST", "/connect");
    EXPECT_EQ(refused.status, 502) << refused.raw;
    EXPECT_EQ(refused.body, "получаю профиль из центра, подключение пока недоступно\n");
    EXPECT_EQ(user.status().value("message", ""), "получаю профиль из центра, подключение пока недоступно");
    EXPECT_TRUE(view(user.accountStatus()).signedIn);

    // The profile answers again: it is applied, and a later refresh clears
    // the account's error (a refused connect wakes the refresh without
    // waiting for its back-off; one that read the 503 may still end after
    // the profile was applied, so both are waited for).
    api.clearScripts();
    (void)user.request("POST", "/connect");
    ordered_json st, account;
    EXPECT_TRUE(test::eventually(
        [&] {
            st = user.status();
            account = user.accountStatus();
            return st.is_object() && st["channels"] == run.profileChannels() && account.is_object() &&
                   account.value("error", "?").empty();
        },
        seconds(90)))
        << st.dump() << account.dump() << run.why();
    AccountView v = view(account);
    EXPECT_TRUE(v.signedIn);
    EXPECT_TRUE(v.active);
    auto connect = user.request("POST", "/connect");
    EXPECT_EQ(connect.status, 200) << connect.raw << run.why();
    EXPECT_TRUE(user.status().value("running", false));
    EXPECT_EQ(user.request("POST", "/stop").status, 200);

    run.expectCleanEnd();
}

TEST(UserHelperAccountThroughNodes, ConnectWhileTheProfileIsAwaitedAfterARestart) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns(connectWhileTheProfileIsAwaited, 240), 0);
}

// The cabinet reads the profile, the devices and the plans, in that order,
// through the signed-in route; a partial reply is refused; the current device
// is removed elsewhere only.
void cabinetReadsAndDeviceRemoval() {
    Run run;
    ASSERT_TRUE(run.ready());
    test::UserHelperHarness& user = run.user;
    test::FakeProvider& api = run.net.api;
    api.setPlans({{"month", "Месяц", 29900, "RUB", 30, 5, 0}, {"year", "Год", 299000, "RUB", 365, 5, 249000}});
    const std::string other = api.signIn(kNewEmail, "Старый Мак");
    ASSERT_TRUE(user.start()) << run.why();

    auto signedOut = user.get("/account/cabinet");
    EXPECT_EQ(signedOut.status, 400);
    EXPECT_EQ(signedOut.body, "{\"error\":\"сначала войдите в учётную запись\"}\n");
    ASSERT_EQ(run.signInByMail(kNewEmail).status, 200) << run.why();
    const std::string current = view(user.accountStatus()).deviceID;

    api.clearLog();
    auto cabinet = user.get("/account/cabinet");
    ASSERT_EQ(cabinet.status, 200) << cabinet.raw << run.why();
    std::vector<std::string> reads;
    for (const auto& r : api.requests()) {
        // The account-event stream, open since the sign-in applied the profile, is no cabinet read.
        if (r.path == "/v1/events") continue;
        reads.push_back(r.method + " " + r.path);
        EXPECT_EQ(r.node, "de") << r.path;
    }
    EXPECT_EQ(reads, (std::vector<std::string>{"GET /v1/profile", "GET /v1/devices", "GET /v1/plans"}));
    auto c = cabinet.json();
    EXPECT_EQ(c["subscription"].value("plan_name", ""), "Месяц") << cabinet.body;
    ASSERT_EQ(c["devices"].size(), 2u) << cabinet.body;
    std::string otherID;
    for (const auto& d : c["devices"]) {
        if (d.value("current", false)) {
            EXPECT_EQ(d.value("id", ""), current);
        } else {
            otherID = d.value("id", "");
        }
    }
    ASSERT_EQ(c["plans"].size(), 2u) << cabinet.body;
    EXPECT_EQ(c["plans"][1].value("renewal_price_minor", 0), 249000);
    EXPECT_FALSE(c["plans"][0].contains("renewal_price_minor"));

    // A reply without the member a read is for: the cabinet is refused whole.
    api.script("GET", "/v1/plans", test::FakeReply::json(200, R"({"items":[]})"), 1);
    auto partial = user.get("/account/cabinet");
    EXPECT_EQ(partial.status, 400) << partial.raw;
    EXPECT_EQ(partial.body, "{\"error\":\"центр прислал неполные данные кабинета\"}\n");
    // A refusal keeps the provider's status and code.
    api.script("GET", "/v1/devices", test::FakeReply::json(503, R"({"error":"maintenance"})"), 1);
    auto down = user.get("/account/cabinet");
    EXPECT_EQ(down.status, 503) << down.raw;
    EXPECT_EQ(down.body, "{\"error\":\"maintenance\"}\n");

    // Device removal: this one only elsewhere, malformed ids locally, others through the provider.
    struct Case {
        std::string id;
        int status;
        std::string body;
    } cases[] = {
        {current, 400, "{\"error\":\"чтобы удалить это устройство, откройте кабинет на другом устройстве\"}\n"},
        {"bad%20id", 400, "{\"error\":\"неверное устройство\"}\n"},
        {"dev-nonesuch", 404, "{\"error\":\"not_found\"}\n"},
        {otherID, 200, "{\"status\":\"revoked\"}\n"},
    };
    for (const auto& k : cases) {
        auto r = user.request("DELETE", "/account/devices/" + k.id);
        EXPECT_EQ(r.status, k.status) << k.id << ": " << r.raw;
        EXPECT_EQ(r.body, k.body) << k.id;
    }
    auto live = api.liveTokens();
    EXPECT_EQ(std::find(live.begin(), live.end(), other), live.end()) << "the removed device's token is gone";
    EXPECT_EQ(user.get("/account/cabinet").json()["devices"].size(), 1u);
    EXPECT_TRUE(view(user.accountStatus()).signedIn);

    run.expectCleanEnd();
}

TEST(UserHelperAccountThroughNodes, CabinetReadsAndDeviceRemoval) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns(cabinetReadsAndDeviceRemoval, 240), 0);
}

}  // namespace
}  // namespace velor
