// The update service's two provider calls through the user helper's own
// account record and its sessions: signed in, every call is a center_api
// command to the system service (played here by the account tests' fake
// service), carrying the account's token; the update service reads the reply.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "helper/account/center_session.h"
#include "helper/update/update.h"
#include "helper/update/updater.h"
#include "tests/account/user_account_fixture.h"
#include "tests/support/http_request.h"
#include "tests/support/release_maker.h"
#include "tests/update/updater_support.h"

namespace velor {
namespace {

using nlohmann::ordered_json;

// Method, space and path with query. The same string sets the fake service's answer and picks the
// matching commands out of its log, so both have to be spelled alike.
const std::string kCheck = "GET /v1/app-updates/macos?build=12&arch=arm64&helper_protocol=10";
const std::string kReport = "POST /v1/app-updates/report";

// The reply shape of the report call. The revision is text while the target build is a number, as
// in the permission metadata.
ordered_json policyOf(const std::string& revision, int64_t target) {
    return {{"policy",
             {{"schema", 1},
              {"revision", revision},
              {"target_build", target},
              {"required", false},
              {"version", "0.1.8"},
              {"notice", "Выпуск"},
              {"paused", false},
              {"configured", true}}}};
}

class ProviderCalls : public test::UserAccountTest {
protected:
    void SetUp() override {
        UserAccountTest::SetUp();
        build();
        // The system service's status with an active channel; the account's own
        // commands go through the fixture's service.
        seams.status = [this]() -> Result<Reply> {
            Reply r;
            r.OK = true;
            r.Version = kProtocolVersion;
            r.Channels = {channel()};
            r.Active = 0;
            return r;
        };
        // The updater is made after the account record exists. Its fetch and report seams are left
        // alone, so calls take the account's real path.
        u = test::directUpdater(app, seams);
        service.answer(kCheck, 200, test::releaseMetadata(test::sampleRelease(), now()));
        service.answer(kReport, 200, policyOf("4", 13));
    }
    void TearDown() override {
        // The update service goes before the base fixture takes down the account part that it
        // calls.
        app.updates.reset();
        UserAccountTest::TearDown();
    }

    // Returns the matching commands in the order they were sent. Reading API without a test relies
    // on the filter: a center_api command carries one.
    std::vector<Command> apiCalls(const std::string& methodAndPath) {
        std::vector<Command> out;
        for (const auto& c : service.sent("center_api"))
            if (c.API->Method + " " + c.API->Path == methodAndPath) out.push_back(c);
        return out;
    }
    // Writes the token straight into the account record under its lock, without a sign-in or
    // sign-out. That lets a test change the account at an exact point, even in the middle of a
    // call.
    void setToken(const std::string& token) {
        std::lock_guard lk(app.account->mu);
        app.account->token = token;
    }
    std::string lastError() {
        std::lock_guard lk(u->mu);
        return u->lastError;
    }

    UpdateSeams seams;
    std::shared_ptr<AppUpdater> u;
};

// Follows one permission through both ends: the command that reached the service, with the
// account's token, and the policy and metadata the updater kept from the reply.
TEST_F(ProviderCalls, ThePermissionIsAskedForWithTheAccountsToken) {
    auto reply = u->prepare(true);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ((*reply)["decision"], "offer");
    EXPECT_EQ((*reply)["target_build"], 13);
    auto sent = apiCalls(kCheck);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Token, test::kAccountToken);
    EXPECT_FALSE(sent[0].API->Body) << "a GET carries no body";
    std::lock_guard lk(u->mu);
    EXPECT_EQ(u->policy.TargetBuild, 13);
    EXPECT_EQ(u->metadata.Decision, "offer");
}

// Awareness is reported without a return value, so its success is read from the updater's state:
// no error, revision 4 taken over and no report left waiting.
TEST_F(ProviderCalls, AReportGoesAsAnObjectAndItsPolicyIsKept) {
    u->reportAwareness();
    auto sent = apiCalls(kReport);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Token, test::kAccountToken);
    ASSERT_TRUE(sent[0].API->Body);
    const ordered_json& body = *sent[0].API->Body;
    ASSERT_TRUE(body.is_object()) << body.dump();
    EXPECT_EQ(body["instance_id"], u->instance);
    EXPECT_EQ(body["sequence"], 1);
    EXPECT_EQ(body["phase"], "running");
    // The report's own bytes, keys in alphabetical order, not re-encoded on the way.
    EXPECT_EQ(body.dump(), nlohmann::json(body).dump());

    std::lock_guard lk(u->mu);
    EXPECT_EQ(u->lastError, "");
    EXPECT_EQ(u->policy.Revision, "4");
    EXPECT_EQ(u->policy.TargetBuild, 13);
    // The policy targets 13 while build 12 is running, and the updater marks a check as due.
    EXPECT_TRUE(u->due);
    EXPECT_FALSE(u->pendingReport);
}

TEST_F(ProviderCalls, FailuresOfBothCalls) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string want;  // the text of both failures
        int routeStatus;   // the permission route's answer
    } cases[] = {
        {"a service without center routing", [&] { service.centerRouting = false; }, kServiceTooOld, 400},
        {"the provider refuses",
         [&] {
             service.answer(kCheck, 403, {{"error", "forbidden"}});
             service.answer(kReport, 403, {{"error", "forbidden"}});
         },
         "центр: forbidden (403)", 403},
        {"the relay fails",
         [&] {
             auto down = [](const CenterAPICall&) -> Result<test::FakeService::APIAnswer> {
                 return fail("выбранная нода недоступна; повторите позже");
             };
             service.script(kCheck, down);
             service.script(kReport, down);
         },
         "выбранная нода недоступна; повторите позже", 400},
    };
    for (const auto& c : cases) {
        // Puts back the working service that an earlier row may have changed. The new updater
        // below likewise starts with no error, no policy and no waiting report.
        service.centerRouting = true;
        service.answer(kCheck, 200, test::releaseMetadata(test::sampleRelease(), now()));
        service.answer(kReport, 200, policyOf("4", 13));
        u = test::directUpdater(app, seams);
        c.arrange();
        http::Router router;
        registerUpdateRoutes(app, router);
        // The failure is taken through the HTTP route as well, since the route picks the status
        // and the body from the error text.
        http::Response res = router.dispatch(test::makeRequest("POST", "/updates/prepare"));
        EXPECT_EQ(res.status, c.routeStatus) << c.name;
        // For a 403 the body holds just the provider's code, forbidden, while lastError keeps the
        // full text. Other failures answer 400 with the text itself.
        std::string code = c.routeStatus == 403 ? std::string("forbidden") : c.want;
        EXPECT_EQ(res.body, "{\"error\":\"" + code + "\"}\n") << c.name;
        EXPECT_EQ(lastError(), c.want) << c.name;

        u->reportAwareness();
        EXPECT_EQ(lastError(), c.want) << c.name;
        std::lock_guard lk(u->mu);
        EXPECT_TRUE(u->pendingReport) << c.name << ": kept for the next attempt";
        // Neither failure may leave part of a policy behind, so the policy still equals a default
        // one.
        EXPECT_EQ(u->policy, UpdatePolicy{}) << c.name;
    }
}

// Without a token both calls stop in the user helper. The count covers center_api commands of any
// path, so nothing was sent under another one either.
TEST_F(ProviderCalls, SignedOutNothingIsSent) {
    setToken("");
    auto reply = u->prepare(true);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "сначала войдите в учётную запись");
    u->reportAwareness();
    EXPECT_EQ(service.sent("center_api").size(), 0u);
}

TEST_F(ProviderCalls, AnAccountChangedDuringACallLosesItsOutcome) {
    auto changeDuring = [&](const std::string& key, ordered_json data) {
        // The data is captured by value because the script runs after changeDuring has returned.
        // The token changes before the answer is handed back, so a good reply arrives for an
        // account that is gone.
        service.script(key, [this, data](const CenterAPICall&) -> Result<test::FakeService::APIAnswer> {
            setToken("another-token");
            return test::FakeService::APIAnswer{200, data};
        });
    };
    changeDuring(kCheck, test::releaseMetadata(test::sampleRelease(), now()));
    auto reply = u->prepare(true);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "учётная запись или выбранный канал изменились");

    // The first half left the other token in place. Without this the report would start under that
    // token and no change would take place during the call.
    setToken(test::kAccountToken);
    changeDuring(kReport, policyOf("4", 13));
    u->reportAwareness();
    // The report was sent once, so the empty policy below comes from dropping the reply and not
    // from a call that was never made.
    ASSERT_EQ(apiCalls(kReport).size(), 1u);
    std::lock_guard lk(u->mu);
    EXPECT_EQ(u->policy, UpdatePolicy{}) << "the reply was for the other account";
}

}  // namespace
}  // namespace velor
