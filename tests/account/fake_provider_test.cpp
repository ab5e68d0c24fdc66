// The fake provider's account model and event stream, driven through the real
// session client, so that the account tests built on it can trust its flows:
// e-mail sign-in, device codes and pair requests with their secrets, the device
// limit, device removal, events pushed on the plain-HTTP stream, and the two
// update routes.
#include <gtest/gtest.h>

#include "common/text.h"
#include "helper/account/center_session.h"
#include "helper/update/updater.h"
#include "tests/support/fake_provider.h"
#include "tests/support/fake_socks.h"
#include "tests/support/release_maker.h"

namespace velor {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Runs the fake provider and the real session client against each other in one process:
// centerRequest goes through a SOCKS listener that forwards to the provider's node port, with a
// TLS configuration pinned to the provider's fingerprint. Each test makes its own Provider, so
// accounts, challenges and the request log do not carry over. A test drives the service over HTTP
// through call, and arranges or inspects its state directly through api. The order of the members
// matters: socks reads api's port while it is being initialised, and the constructor reads both.
struct Provider {
    test::FakeProvider api{std::vector<std::string>{"node"}};
    test::FakeSocks socks{[this] {
        test::FakeSocksOptions o;
        // The provider's port is known only once api exists, so the table is built in a lambda run
        // during member initialisation.
        o.forward = {{"127.0.0.1:40482", api.port("node")}};
        return o;
    }()};
    centerSession session;

    Provider() { session.client = privateCenterClient(socks.port(), "secret", *pinnedTLS(api.fingerprint())); }

    // The reply as JSON, or the provider's refusal as {"status", "code"}.
    json call(const std::string& method, const std::string& path, const std::string& token = "",
              const nlohmann::ordered_json& body = nullptr, const std::map<std::string, std::string>& headers = {}) {
        auto r = centerRequest({}, session, method, path, token, body, headers);
        // A successful reply that is not JSON makes parse throw, which gtest reports as a failure
        // of the calling test.
        if (r) return json::parse(*r);
        const centerAPIError* refusal = findCenterAPIError(r.error());
        // A failure without a provider's refusal behind it gets a key of its own, so it cannot
        // equal an expected status and code pair, and the message shows up in the failed
        // comparison.
        if (!refusal) return {{"transport", r.error().message}};
        return {{"status", refusal->Status}, {"code", refusal->Code}};
    }
};

// Takes one challenge through a wrong code, the right code and the right code again: the failed
// attempt must leave the challenge usable, the successful one must use it up.
TEST(FakeProvider, EmailSignInAndTheProfile) {
    Provider p;
    // The profile has no nodes; of what is set here only the certificate text is looked at below.
    p.api.setProfile({}, "CA-PEM");
    auto challenge = p.call("POST", "/v1/auth/request", "", {{"email", "user@example.com"}});
    // Stops at a refusal: reading a missing challenge_id as a string would throw and hide the
    // reply that explains the failure.
    ASSERT_TRUE(challenge.contains("challenge_id")) << challenge;
    std::string id = challenge["challenge_id"];
    // Relies on the issued code not being 000000, since that would sign in and use up the
    // challenge.
    EXPECT_EQ(p.call("POST", "/v1/auth/verify", "", {{"challenge_id", id}, {"code", "000000"}}),
              (json{{"status", 400}, {"code", "invalid_code"}}));
    // The body the application sends, with the key the user helper adds.
    auto verified = p.call("POST", "/v1/auth/verify", "",
                           {{"challenge_id", id},
                            {"code", p.api.codeFor(id)},
                            {"name", "MacBook Анны"},
                            {"platform", "macOS"},
                            {"installation_id", "0123456789abcdef0123456789abcdef"}});
    ASSERT_TRUE(verified.contains("api_token")) << verified;
    std::string token = verified["api_token"];
    // The whole array is compared, so an extra device or an extra member fails as well. The fixed
    // last_seen_at holds only because the provider does not take it from the real clock.
    EXPECT_EQ(p.call("GET", "/v1/devices", token)["devices"],
              (json::array({{{"id", verified["device_id"]},
                             {"name", "MacBook Анны"},
                             {"platform", "macOS"},
                             {"last_seen_at", 1'800'000'000},
                             {"current", true}}})));
    // codeFor still answers for a used challenge, so this sends the correct code and the refusal
    // is about the reuse alone.
    EXPECT_EQ(p.call("POST", "/v1/auth/verify", "", {{"challenge_id", id}, {"code", p.api.codeFor(id)}})["code"],
              "code_used");

    auto profile = p.call("GET", "/v1/profile", token);
    EXPECT_EQ(profile["device_id"], verified["device_id"]);
    EXPECT_EQ(profile["certificate"], "CA-PEM");
    EXPECT_EQ(profile["subscription"]["active"], true);
    EXPECT_EQ(p.call("GET", "/v1/profile", "no-such-token"), (json{{"status", 401}, {"code", "unauthorized"}}));
    EXPECT_EQ(p.api.violations(), std::vector<std::string>{});
}

// The letter's two ways in: the code, and the link token in place of it,
// under the same rules; a challenge used by either is used for both.
TEST(FakeProvider, VerifyTakesTheCodeOrTheLinkToken) {
    enum class Given { its, theOther, empty };  // its own secret, the other one's, or nothing
    struct Case {
        const char* name;
        const char* key;      // the member verify gets
        Given given;          // what it holds
        const char* before;   // "", "expired", "unknown" or the member a sign-in used first
        const char* refusal;  // "" for a sign-in
    } cases[] = {
        {"the code", "code", Given::its, "", ""},
        {"the link token", "link_token", Given::its, "", ""},
        {"the link token as the code", "code", Given::theOther, "", "invalid_code"},
        {"the code as the link token", "link_token", Given::theOther, "", "invalid_code"},
        {"an empty link token", "link_token", Given::empty, "", "invalid_code"},
        {"a link of an unknown challenge", "link_token", Given::its, "unknown", "invalid_code"},
        {"a code of an unknown challenge", "code", Given::its, "unknown", "invalid_code"},
        {"an expired link", "link_token", Given::its, "expired", "code_expired"},
        {"an expired code", "code", Given::its, "expired", "code_expired"},
        {"a link after the code", "link_token", Given::its, "code", "code_used"},
        {"a code after the link", "code", Given::its, "link_token", "code_used"},
        {"a link opened again", "link_token", Given::its, "link_token", "code_used"},
        {"a wrong link after the code", "link_token", Given::theOther, "code", "invalid_code"},
    };
    Provider p;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string email = "case" + std::to_string(++n) + "@example.com";
        // A refused request has no challenge_id and gives the empty default, which the next line
        // turns into a failure of this case.
        std::string id = p.call("POST", "/v1/auth/request", "", {{"email", email}}).value("challenge_id", "");
        ASSERT_FALSE(id.empty());
        // Both secrets are read while id is still the real one; further down it may be replaced by
        // an id the provider never issued.
        const std::string code = p.api.codeFor(id), link = p.api.linkTokenFor(id);
        ASSERT_EQ(code.size(), 6u);
        ASSERT_FALSE(link.empty());
        // The cases that send one secret under the other's key would test nothing if the two were
        // equal.
        ASSERT_NE(link, code);
        // Captures id by reference, so the switch to ch-unknown below takes effect in the calls
        // that follow it.
        auto verify = [&](const std::string& key, const std::string& value) {
            return p.call("POST", "/v1/auth/verify", "",
                          {{"challenge_id", id}, {key, value}, {"name", "Mac"}, {"platform", "macOS"}});
        };
        const std::string before = c.before;
        if (before == "expired") p.api.expireChallenge(id);
        if (before == "unknown") id = "ch-unknown";
        // Serves as a condition and as a number: 1 when a sign-in precedes the tested call, and
        // that sign-in's device is then counted in the last check.
        const size_t signedInBefore = before == "code" || before == "link_token" ? 1 : 0;
        if (signedInBefore) {
            ASSERT_TRUE(verify(before, before == "code" ? code : link).contains("api_token"));
        }
        // Comparing mine with code tells which secret was picked, because the two are known to
        // differ. For "the link token as the code" the key is code, so mine is the code, other is
        // the link token, and the link token is what gets sent.
        const std::string mine = std::string(c.key) == "code" ? code : link, other = mine == code ? link : code;
        const std::string value = c.given == Given::empty ? "" : c.given == Given::theOther ? other : mine;
        // The last case fixes the order of the provider's checks: a wrong link on a challenge
        // already used by its code gets invalid_code, not code_used, so the secret is compared
        // before the used state is reported.
        auto got = verify(c.key, value);
        if (*c.refusal) {
            EXPECT_EQ(got, (json{{"status", 400}, {"code", c.refusal}}));
        } else {
            ASSERT_TRUE(got.contains("api_token")) << got;
            EXPECT_EQ(p.call("GET", "/v1/profile", got["api_token"].get<std::string>())["device_id"], got["device_id"]);
        }
        // Devices from the earlier sign-in plus one for a success. "A link after the code" gives 1
        // + 0, "the code" gives 0 + 1, and "an expired link" gives 0, so a refusal must not leave
        // a device behind.
        EXPECT_EQ(p.api.account(email).devices.size(), signedInBefore + (*c.refusal ? 0 : 1));
    }
    EXPECT_EQ(p.api.violations(), std::vector<std::string>{});
}

TEST(FakeProvider, DeviceLimitAndRemoval) {
    Provider p;
    // The limit is set before the first sign-in, so the one device that follows already fills the
    // account.
    p.api.modifyAccount("user@example.com", [](test::FakeAccount& a) { a.devicesLimit = 1; });
    std::string token = p.api.signIn("user@example.com");
    auto devices = p.call("GET", "/v1/devices", token)["devices"];
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["current"], true);

    auto challenge = p.call("POST", "/v1/auth/request", "", {{"email", "user@example.com"}});
    // Goes to centerRequest directly because call keeps only the status and the code of a refusal,
    // and this one also carries the device list.
    auto refused = centerRequest({}, p.session, "POST", "/v1/auth/verify", "",
                                 {{"challenge_id", challenge["challenge_id"].get<std::string>()}, {"code", p.api.codeFor()}});
    ASSERT_FALSE(refused);
    const centerAPIError* e = findCenterAPIError(refused.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, 403);
    EXPECT_EQ(e->Code, "device_limit");
    // Devices holds JSON as text, hence the parse. The device named in it is the one that fills
    // the limit.
    EXPECT_EQ(json::parse(e->Devices)[0]["id"], devices[0]["id"]);

    // Removing the device revokes its token.
    EXPECT_EQ(p.call("DELETE", "/v1/devices/" + pathSegment(devices[0]["id"].get<std::string>()), token),
              (json{{"status", "revoked"}}));
    // The removal was authorised by the very token it revokes; the same token is refused from the
    // next request on.
    EXPECT_EQ(p.call("GET", "/v1/devices", token)["status"], 401);
    EXPECT_TRUE(p.api.liveTokens().empty());
}

TEST(FakeProvider, PairingByDeviceCodeAndByPairCode) {
    Provider p;
    std::string owner = p.api.signIn("user@example.com");
    // A new device asks; the signed-in one finds it by its code and approves.
    auto req = p.call("POST", "/v1/pair/requests", "", {{"name", "Новый Мак"}, {"platform", "iPadOS"}});
    ASSERT_TRUE(req.contains("secret")) << req;
    std::string id = req["id"], secret = req["secret"];
    // The new device has no token yet, so the token argument is empty and the secret in the header
    // is what identifies it. A wrong secret is refused with 403 and does not spoil the request, as
    // the next poll shows.
    EXPECT_EQ(p.call("GET", "/v1/pair/requests/" + id, "", nullptr, {{"X-Pair-Secret", "wrong"}})["status"], 403);
    EXPECT_EQ(p.call("GET", "/v1/pair/requests/" + id, "", nullptr, {{"X-Pair-Secret", secret}})["state"], "pending");
    auto inspected = p.call("POST", "/v1/pair/device-code/inspect", owner, {{"code", req["code"].get<std::string>()}});
    EXPECT_EQ(inspected["request_id"], id);
    EXPECT_EQ(inspected["status"], "pending");
    EXPECT_EQ(inspected["name"], "Новый Мак");
    // Approval sends the request id along with the code, the same id that inspect has just
    // returned for that code.
    EXPECT_EQ(p.call("POST", "/v1/pair/device-code/approve", owner, {{"code", req["code"].get<std::string>()}, {"request_id", id}}),
              (json{{"status", "approved"}}));
    // This one poll sees the approval and also takes the token, so its reply is kept; the same
    // request further down no longer contains the token.
    auto status = p.call("GET", "/v1/pair/requests/" + id, "", nullptr, {{"X-Pair-Secret", secret}});
    ASSERT_TRUE(status.contains("api_token")) << status;
    EXPECT_EQ(p.call("GET", "/v1/profile", status["api_token"].get<std::string>())["device_id"].get<std::string>().empty(), false);
    auto added = p.call("GET", "/v1/devices", owner)["devices"];
    // Checked before the entry at index 1 is read. The owner's device comes first in the list, the
    // approved one after it.
    ASSERT_EQ(added.size(), 2u) << added;
    EXPECT_EQ(added[1]["name"], "Новый Мак");
    EXPECT_EQ(added[1]["platform"], "iPadOS");
    // The token is handed out once.
    EXPECT_FALSE(p.call("GET", "/v1/pair/requests/" + id, "", nullptr, {{"X-Pair-Secret", secret}}).contains("api_token"));

    // The other way round: the signed-in device shows a code, the new one claims it.
    auto code = p.call("POST", "/v1/pair/codes", owner, nlohmann::ordered_json::object());
    // An empty object is enough to open a request: the name and the platform sent in the first
    // half are optional.
    auto second = p.call("POST", "/v1/pair/requests", "", nlohmann::ordered_json::object());
    std::string secondID = second["id"];
    // The claim needs both sides: the new device proves its own request with the secret in the
    // header and names the owner's code in the body.
    EXPECT_EQ(p.call("POST", "/v1/pair/requests/" + secondID + "/claim", "", {{"code", code["code"].get<std::string>()}},
                     {{"X-Pair-Secret", second["secret"].get<std::string>()}}),
              (json{{"status", "claimed"}}));
    auto codeStatus = p.call("GET", "/v1/pair/codes/" + code["id"].get<std::string>(), owner);
    EXPECT_EQ(codeStatus["status"], "claimed");
    EXPECT_EQ(codeStatus["request_id"], secondID);
    // The path takes the id of the code and the body the id of the request. The owner learns the
    // second from the code's status once the claim has been made.
    EXPECT_EQ(p.call("POST", "/v1/pair/codes/" + code["id"].get<std::string>() + "/approve", owner,
                     {{"request_id", secondID}}),
              (json{{"status", "approved"}}));
    EXPECT_TRUE(p.call("GET", "/v1/pair/requests/" + secondID, "", nullptr, {{"X-Pair-Secret", second["secret"].get<std::string>()}})
                    .contains("api_token"));
    // The owner's own device, the one approved by its device code and the one that claimed the
    // pair code.
    EXPECT_EQ(p.api.account("user@example.com").devices.size(), 3u);
    EXPECT_EQ(p.api.violations(), std::vector<std::string>{});
}

TEST(FakeProvider, EventsOnThePlainStream) {
    Provider p;
    httpRequest req;
    // The request is built by hand and opened as a stream, since the test has to read while the
    // provider still holds the reply open.
    req.scheme = "http";
    req.host = kCenterAPIHost;
    req.target = "/v1/events";
    req.headers = {{"Accept", "text/event-stream"}};
    auto stream = p.session.client->openStream({}, req, streamLimits{milliseconds(5000), milliseconds(5000)});
    ASSERT_TRUE(stream) << stream.error().message;
    EXPECT_EQ((*stream)->status(), 200);
    EXPECT_EQ((*stream)->header("Content-Type"), "text/event-stream");
    // Without this wait the push could run before the provider has registered the stream, and the
    // event might never arrive.
    ASSERT_TRUE(p.api.waitEventStreams(1, milliseconds(5000)));
    std::string id = p.api.pushEvent("account");
    std::string got;
    char buf[256];
    // A read may return just a piece of an event, so the pieces are joined until the blank line
    // that ends an event in the event-stream format.
    while (got.find("\n\n") == std::string::npos) {
        auto n = (*stream)->read(buf, sizeof buf);
        ASSERT_TRUE(n) << n.error().message;
        // Zero bytes mean the end of the stream; without this check the loop would spin forever on
        // a stream that closed early.
        ASSERT_GT(*n, 0u);
        got.append(buf, *n);
    }
    // Equality also shows that the event has no data line and that nothing came before it or along
    // with it.
    EXPECT_EQ(got, "id: " + id + "\nevent: account\n\n");
    p.api.endEventStreams();
    // A stream ended by the provider reads as a success with zero bytes, not as an error.
    auto end = (*stream)->read(buf, sizeof buf);
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_EQ(*end, 0u);
    EXPECT_EQ(p.api.requests().back().tls, false);
    EXPECT_EQ(p.api.violations(), std::vector<std::string>{});
}

TEST(FakeProvider, UpdateMetadataIsTheReleaseMakersBytes) {
    Provider p;
    std::string token = p.api.signIn("user@example.com");
    const std::string check = "/v1/app-updates/macos?build=12&arch=arm64&helper_protocol=10";
    // Returns the body as it came: call would parse it, and the exact bytes are what this test
    // compares.
    auto get = [&](const std::string& tok) { return centerRequest({}, p.session, "GET", check, tok, nullptr); };

    const test::Release release = test::sampleRelease();
    p.api.setRelease(release);
    for (int i = 0; i < 2; ++i) {
        auto raw = get(token);
        ASSERT_TRUE(raw) << raw.error().message;
        // The same release at the second valid_until was counted from: the same bytes.
        int64_t validUntil = json::parse(*raw)["valid_until"];
        // The time passed in is the one valid_until was counted from, 60 seconds earlier: a
        // valid_until of 1800000060 gives 1800000000. Taking it from the reply keeps the
        // comparison independent of when the request was served.
        EXPECT_EQ(*raw, test::releaseMetadata(release, SysTime(std::chrono::seconds(validUntil - 60))).dump());
        // The build number matches the one in the query, and the metadata is judged at the current
        // time, so it must be parsed within its 60 seconds.
        auto accepted = parseUpdateMetadata(*raw, test::testUpdatePublicKey(), 12, now());
        EXPECT_TRUE(accepted) << accepted.error().message;
    }
    // The log finds requests by the path alone and keeps the query separately.
    EXPECT_EQ(p.api.requestsTo("/v1/app-updates/macos").size(), 2u);
    EXPECT_EQ(p.api.requestsTo("/v1/app-updates/macos").back().query, "build=12&arch=arm64&helper_protocol=10");

    // The space after the comma is deliberate work for the check below: parsing and dumping this
    // text again would drop it, so equality shows that the bytes are served untouched.
    p.api.setUpdateMetadata(R"({"schema":1, "decision":"wait"})");
    EXPECT_EQ(*get(token), R"({"schema":1, "decision":"wait"})");
    // An empty token is refused even though fixed metadata is set.
    auto refused = get("");
    ASSERT_FALSE(refused);
    ASSERT_NE(findCenterAPIError(refused.error()), nullptr);
    EXPECT_EQ(findCenterAPIError(refused.error())->Status, 401);
    EXPECT_EQ(p.api.violations(), std::vector<std::string>{});
}

TEST(FakeProvider, ReportsAreLoggedAndAnsweredWithScriptedPolicies) {
    Provider p;
    std::string token = p.api.signIn("user@example.com");
    auto report = [&](int sequence) { return p.call("POST", "/v1/app-updates/report", token, {{"sequence", sequence}}); };
    EXPECT_EQ(report(1), (json{{"status", "recorded"}}));
    const json first = {{"revision", "2"}, {"target_build", 13}};
    const json second = {{"revision", "3"}, {"target_build", 14}};
    // One policy is used per report, in order, and the last one repeats: reports 2, 3 and 4 get
    // first, second and second.
    p.api.scriptPolicies({first, second});
    EXPECT_EQ(report(2), (json{{"policy", first}}));
    EXPECT_EQ(report(3), (json{{"policy", second}}));
    EXPECT_EQ(report(4), (json{{"policy", second}})) << "the last policy stays";
    EXPECT_EQ(p.call("POST", "/v1/app-updates/report", "", {{"sequence", 5}}), (json{{"status", 401}, {"code", "unauthorized"}}));
    // Reports 1 to 4 are expected, including the one answered before the policies were set; report
    // 5 had no token and must be absent.
    std::vector<json> bodies;
    for (int i = 1; i <= 4; ++i) bodies.push_back({{"sequence", i}});
    EXPECT_EQ(p.api.updateReports(), bodies) << "a refused report is not recorded";
    EXPECT_EQ(p.api.violations(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velor
