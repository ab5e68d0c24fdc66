// Relayed sessions of a signed-in user: what reaches the service's center_api
// and what comes back.
#include <gtest/gtest.h>

#include "helper/account/center_rpc.h"
#include "tests/account/user_account_fixture.h"

namespace velor {
namespace {

using nlohmann::ordered_json;
using test::FakeService;

// Sends provider calls through centerRPCRoundTripper and CenterAccount against a fake service,
// then compares the center_api commands it recorded and the replies built from its answers. A
// request becomes a Command holding the token, the signed list, the body as JSON and a filtered
// set of headers, and the service's reply is turned back into an HTTP one. Calls outside the API's
// address, or to a service without relay support, end in an error.
class RelayedSession : public test::UserAccountTest {};

TEST_F(RelayedSession, OnlyTheAPIAddressAndThreeHeadersTravel) {
    centerRPCRoundTripper rt(app, signedBootstrap{"body", "sig"}, test::kAccountToken);
    service.answer("POST /v1/pair/requests?x=1", 201, {{"b", 2}, {"a", 1}});
    httpRequest req;
    req.method = "POST";
    req.host = kCenterAPIHost;
    req.target = "/v1/pair/requests?x=1";
    req.body = R"({"name":"Mac"})";
    // Of these five only two arrive: the caller's Authorization gives way to the session's own
    // token, the empty X-Device-Name and the unknown X-Other are dropped, and x-pair-secret gets
    // its canonical spelling.
    req.headers = {{"Authorization", "Bearer other"}, {"x-pair-secret", "s"}, {"Idempotency-Key", "k"},
                   {"X-Device-Name", ""}, {"X-Other", "o"}};
    auto reply = rt.roundTrip(callContext{}, req);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(reply->body, R"({"b":2,"a":1})");
    EXPECT_TRUE(reply->headers.empty());
    auto sent = service.sent("center_api");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Token, test::kAccountToken) << "the token travels in the command";
    EXPECT_EQ(sent[0].API->Body->dump(), R"({"name":"Mac"})");
    EXPECT_EQ(sent[0].API->Headers,
              (std::map<std::string, std::string>{{"Idempotency-Key", "k"}, {"X-Pair-Secret", "s"}}));
    EXPECT_EQ(signedBootstrap(*decodeSignedBootstrap(*sent[0].Bootstrap)), (signedBootstrap{"body", "sig"}));

    // A GET's "null" goes without a body.
    service.answer("GET /v1/plans", 200, {{"plans", ordered_json::array()}});
    req = httpRequest{};
    req.host = kCenterAPIHost;
    req.target = "/v1/plans";
    req.body = "null";
    ASSERT_TRUE(rt.roundTrip(callContext{}, req));
    EXPECT_FALSE(service.sent("center_api").back().API->Body.has_value());

    // Each pair is wrong in one respect, the scheme in the first and the host in the second.
    for (auto [scheme, host] : {std::pair{"http", kCenterAPIHost}, std::pair{"https", "127.0.0.1:40483"}}) {
        req.scheme = scheme;
        req.host = host;
        auto refused = rt.roundTrip(callContext{}, req);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, kOnlyThroughCurrentNode);
    }
}

TEST_F(RelayedSession, ServiceWithoutRelayIsRefused) {
    CenterAccount& a = build();
    service.centerRouting = false;
    auto r = a.request("GET", "/v1/devices", nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kServiceTooOld);
    EXPECT_TRUE(service.sent("center_api").empty());

    // A service that answers center_api without "api" is as old.
    service.centerRouting = true;
    // The wrapper runs the fake as usual and strips API from a successful reply, so the command is
    // sent and only its answer shows the service's age.
    app.daemonRPC = [this](const Command& c) -> Result<Reply> {
        auto r = service.handle(c);
        if (r && c.Op == "center_api") r->API.reset();
        return r;
    };
    service.answer("GET /v1/devices", 200, {{"devices", ordered_json::array()}});
    auto old = a.request("GET", "/v1/devices", nullptr);
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().message, kServiceTooOld);
}

}  // namespace
}  // namespace velor
