// The network half of a relayed call, on sessions without an engine: which node
// carries it, what reaches the provider, how its answers come back, and how a
// profile read moves the route cache.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform.h"
#include "tests/account/relay_session_fixture.h"

namespace velor {
namespace {

using nlohmann::ordered_json;
using test::kNow;
using test::kToken;
using test::kUser;
using test::RelayCall;

// Each test stores a route cache, sends a Command through relay() and then inspects the reply, the
// channels recorded in opened and the requests recorded in transport->seen. The transport answers
// from its status and body fields, or from answer when a test sets it, and runs during while a
// call is under way. The stored route decides which node is dialled and a profile read may rewrite
// it, so state carries over between calls and loops store the route again for each case.
const std::string kNodeUnavailable = "выбранная нода недоступна; повторите позже";

// A pending cache names no node, so the call dials the channel trialCenterChannel picks from the
// signed list. The reply supplies the node: de-1 is listed before nl-1, so de-1 is stored and
// dialled next.
TEST_F(RelayCall, APendingCacheReadsTheProfileThroughTheTrialNodeAndTurnsCurrent) {
    storeRoute(pending());
    transport->body = profileJSON({{"de-1", "198.51.100.20"}, {"nl-1", "198.51.100.30"}});
    // Moving the clock makes the rewrite visible: a SavedAt of kNow + 30 can only come from a
    // write made after this line.
    clock.advance(std::chrono::seconds(30));
    auto r = relay(call("GET", "/v1/profile"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Data, ordered_json::parse(transport->body));

    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], *trialCenterChannel(list()));
    EXPECT_EQ(engines[0], app.enginePath);
    ASSERT_EQ(transport->seen.size(), 1u);
    const httpRequest& sent = transport->seen[0];
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target, "/v1/profile");
    EXPECT_EQ(sent.body, "null");

    auto cache = storedRoute();
    ASSERT_TRUE(cache) << cache.error().message;
    EXPECT_FALSE(cache->Pending);
    EXPECT_EQ(cache->Channel, profileChannel("de-1", "198.51.100.20")) << "the profile's first channel";
    EXPECT_EQ(cache->Serial, good().serial);
    EXPECT_EQ(cache->SavedAt, kNow + 30);

    // From now on the calls leave through that node.
    transport->body = "{\"devices\":[]}";
    ASSERT_TRUE(relay(call("GET", "/v1/devices")));
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1], profileChannel("de-1", "198.51.100.20"));
}

// A current cache is matched to the profile by node, not by position: nl-1 is kept although de-1
// comes first. The read goes out on the cached values and only then replaces them. If the profile
// no longer lists the node, the call fails and no other node is chosen.
TEST_F(RelayCall, AProfileReadRefreshesTheCurrentNodeOrRefusesWhenItLeft) {
    Channel stale = profileChannel("nl-1", "198.51.100.30");
    stale.Password = "old-password";
    storeRoute(currentOn(stale));
    transport->body = profileJSON({{"de-1", "198.51.100.20"}, {"nl-1", "198.51.100.30"}});
    ASSERT_TRUE(relay(call("GET", "/v1/profile")));
    EXPECT_EQ(opened.back(), stale) << "the call went through the cached node";
    EXPECT_EQ(storedRoute()->Channel, profileChannel("nl-1", "198.51.100.30")) << "kept, with the profile's values";

    const std::string before = test::readFile(routePath());
    transport->body = profileJSON({{"de-1", "198.51.100.20"}});
    EXPECT_EQ(relay(call("GET", "/v1/profile")).error().message, "текущая нода больше не входит в профиль");
    EXPECT_EQ(test::readFile(routePath()), before);
}

// A pending cache turns current only when the profile decodes, has a channel, carries the list's
// certificate and passes the channel check. Each case breaks one of these, and the call returns
// that error instead of the profile.
TEST_F(RelayCall, ProfileReadsThatCannotFixTheNode) {
    struct Case {
        const char* name;
        std::string body;
        std::string error;
    };
    // The second CA is valid for a day on either side of kNow, so its refusal comes from the
    // mismatch with the list and not from an expired certificate.
    test::TestCA other(test::CertWindow{kNow - 86400, kNow + 86400});
    const std::vector<Case> cases = {
        {"no channel", profileJSON({}), "в профиле нет текущей ноды"},
        {"another certificate", profileJSON({{"de-1", "198.51.100.20"}}, true, other.certPEM()),
         "сертификат профиля не совпадает с подписанным списком"},
        {"a channel the check refuses", profileJSON({{"de-1", "10.1.2.3"}}), "недопустимый адрес сервера"},
        {"not a profile", "[1]", "profile: expected an object, got an array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storeRoute(pending());
        const std::string before = test::readFile(routePath());
        transport->body = c.body;
        auto r = relay(call("GET", "/v1/profile"));
        test::expectOutcome(r, c.error, c.name);
        EXPECT_EQ(test::readFile(routePath()), before) << "the cache stays pending";
    }
}

// A refusal by the provider is still a successful relay() result, with the provider's status and
// with data rebuilt as two keys, devices before error even when the body has them the other way
// round. Missing devices become null, and a body that is not JSON gives an empty error text.
TEST_F(RelayCall, ProviderRefusalsComeBackAsReplies) {
    struct Case {
        int status;
        std::string body;
        std::string data;
    };
    const std::vector<Case> cases = {
        {409, R"({"error":"device_limit","devices":[{"id":"d1","name":"Мак"}]})",
         R"({"devices":[{"id":"d1","name":"Мак"}],"error":"device_limit"})"},
        {401, R"({"error":"unauthorized"})", R"({"devices":null,"error":"unauthorized"})"},
        {403, R"({"error":"expired","devices":null})", R"({"devices":null,"error":"expired"})"},
        {500, "Internal Server Error", R"({"devices":null,"error":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        storeRoute(current());
        transport->status = c.status;
        transport->body = c.body;
        auto r = relay(call("POST", "/v1/auth/request"));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->Status, c.status);
        EXPECT_EQ(r->Data.dump(), c.data);
    }
}

TEST_F(RelayCall, SuccessfulBodies) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string data;   // the reply's data, compact; empty: the call fails
        std::string error;
    };
    // The last case is well-formed JSON, 200 arrays inside one another, so only a limit on nesting
    // can refuse it.
    const std::vector<Case> cases = {
        {"an object, its order kept", 200, R"({"z":1,"a":[true,null],"m":"Мак"})", R"({"z":1,"a":[true,null],"m":"Мак"})", ""},
        {"an empty body", 200, "", "null", ""},
        {"nothing to say", 204, "", "null", ""},
        {"another success", 201, R"({"id":"r1"})", R"({"id":"r1"})", ""},
        {"not JSON", 200, "<html>", "", "повреждён ответ центра"},
        {"too deep", 200, std::string(200, '[') + std::string(200, ']'), "", "повреждён ответ центра"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storeRoute(current());
        transport->status = c.status;
        transport->body = c.body;
        auto r = relay(call("GET", "/v1/plans"));
        if (!test::expectOutcome(r, c.error, c.name)) continue;
        EXPECT_EQ(r->Status, 200) << "every 2xx is answered as 200";
        EXPECT_EQ(r->Data.dump(), c.data);
    }
}

TEST_F(RelayCall, WhatReachesTheProvider) {
    storeRoute(current());
    Command c = call("POST", "/v1/pair/requests/r1/claim");
    // The spaces in the source text vanish on parsing; the provider gets the compact dump, with
    // code still ahead of name.
    c.API->Body = ordered_json::parse(R"({"code" : "123456",  "name":"Мак"})");
    c.API->Headers = {{"X-Pair-Secret", "s3cret"}, {"Idempotency-Key", "k-1"}};
    ASSERT_TRUE(relay(c));
    ASSERT_EQ(transport->seen.size(), 1u);
    const httpRequest& sent = transport->seen[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/v1/pair/requests/r1/claim");
    EXPECT_EQ(sent.body, R"({"code":"123456","name":"Мак"})");
    auto header = [&](const std::string& name) {
        for (const auto& [k, v] : sent.headers)
            if (k == name) return v;
        return std::string("<none>");
    };
    EXPECT_EQ(header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(header("X-Pair-Secret"), "s3cret");
    EXPECT_EQ(header("Idempotency-Key"), "k-1");

    ASSERT_TRUE(relay(call("DELETE", "/v1/devices/d1")));
    EXPECT_EQ(transport->seen.back().body, "null") << "no body sends null";
}

// The login and the operation are both checked before a session is opened: a token other than the
// stored one fails, and so does a path the relay does not carry.
TEST_F(RelayCall, NothingLeavesBeforeTheChecksHold) {
    storeRoute(current());
    Command other = call("GET", "/v1/plans");
    other.Token = "another-token";
    EXPECT_EQ(relay(other).error().message, "вход изменился");
    Command refused = call("GET", "/v1/events");
    EXPECT_EQ(relay(refused).error().message, "операция API недоступна через этот канал");
    EXPECT_TRUE(opened.empty()) << "no session for a refused call";
}

// A session that cannot be opened is reported with the general node message, while a transport
// error keeps its own text and kind so callers can still ask isTimeout. A null fourth argument
// ends like a refused session.
TEST_F(RelayCall, SessionAndTransportFailures) {
    storeRoute(current());
    refuse = true;
    EXPECT_EQ(relay(call("GET", "/v1/plans")).error().message, kNodeUnavailable);
    refuse = false;
    transport->answer = [](const httpRequest&) -> Result<httpReply> { return fail(timeoutError("i/o timeout")); };
    auto r = relay(call("GET", "/v1/plans"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "i/o timeout");
    EXPECT_TRUE(isTimeout(r.error())) << "the kind survives";
    EXPECT_EQ(daemonCenterAPI(app, callContext{}, kUser, nullptr, call("GET", "/v1/plans")).error().message,
              kNodeUnavailable);
}

// An update call compares the stored route and credential again after the provider was asked, and
// its reply is dropped if either changed. Each case starts from good state and lets during alter
// it, so the checks before the request have already passed.
TEST_F(RelayCall, UpdateCallsRecheckTheNodeAndTheLoginAfterwards) {
    const std::string check = "/v1/app-updates/macos?build=100&arch=arm64&helper_protocol=10";
    Channel moved = channel();
    moved.ID = "center-node-2";
    moved.Server = "198.51.100.8";
    struct Case {
        const char* name;
        std::function<void()> during;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"nothing changed", [] {}, ""},
        {"the node was switched", [&] { storeRoute(currentOn(moved)); }, "выбранная нода изменилась"},
        {"the same node, other values", [&] {
             // Only Password differs here, with ID and Server the same, and it still counts as a
             // change: the comparison covers more than the node's ID.
             Channel c = channel();
             c.Password = "rotated";
             storeRoute(currentOn(c));
         }, "выбранная нода изменилась"},
        {"signed in again", [&] { storeRoute(pending()); }, "выбранная нода изменилась"},
        {"the route was removed", [&] { std::filesystem::remove(routePath()); }, "выбранная нода изменилась"},
        {"the credential changed", [&] { storeToken("next-token"); }, "вход изменился"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases alter these files, so both are stored anew and the order of the table does not
        // matter.
        storeToken(kToken);
        storeRoute(current());
        transport->body = R"({"build":101})";
        transport->during = c.during;
        auto r = relay(call("GET", check));
        if (test::expectOutcome(r, c.error, c.name)) {
            EXPECT_EQ(r->Data.dump(), R"({"build":101})");
        }
    }
    transport->during = nullptr;
    storeToken(kToken);
    storeRoute(current());
    transport->during = [&] { storeRoute(currentOn(moved)); };
    EXPECT_TRUE(relay(call("GET", "/v1/plans"))) << "other calls are not re-checked";
}

}  // namespace
}  // namespace velor
