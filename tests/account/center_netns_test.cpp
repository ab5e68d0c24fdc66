// Provider API sessions as they run for real, in a network namespace of the
// test's own: the private engine (netcore in test-relay mode) carries each call
// through a channel to a test node on a far host, whose loopback 127.0.0.1:40482
// leads to that node's listener of the fake provider, so the provider's log says
// which node carried it. Every path, the failing and the cancelled ones
// included, must leave no engine process and no session folder behind.
#include <stdlib.h>

#include <thread>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "helper/account/bootstrap.h"
#include "helper/account/center_session.h"
#include "tests/account/session_support.h"
#include "tests/support/bootstrap_maker.h"
#include "tests/support/fake_provider.h"
#include "tests/support/far_node.h"
#include "tests/support/netns.h"
#include "tests/support/paths.h"
#include "tests/support/range_host.h"
#include "tests/support/simroot.h"

namespace velor {
namespace {

using std::chrono::milliseconds;

constexpr const char* kPersonal = "personal-password";

// Two nodes on far hosts, the fake provider behind both, a signed trial list
// naming node one and a profile naming both.
struct World {
    test::TempDir work;
    test::TempDir tmp;
    test::TestCA ca;
    test::FakeProvider api{test::farProvider({"one", "two"})};
    test::TestBootstrap signedList;
    bootstrap list;
    std::vector<std::unique_ptr<test::FarHost>> nodes;
    std::string token;
    const std::string engine = test::binDir() + "/netcore";

    World() {
        setenv("TMPDIR", tmp.path().c_str(), 1);
        setenv("NETCORE_TEST_RELAY", "1", 1);
        test::TestBootstrapNode one, two;
        one.nodeID = "one";
        one.address = test::farNodeAddress(0);
        one.guestPassword = "guest-one";
        two.nodeID = "two";
        two.address = test::farNodeAddress(1);
        two.guestPassword = "guest-two";
        signedList.channelCA = ca.certPEM();
        signedList.fingerprint = api.fingerprint();
        signedList.nodes = {one};
        auto decoded = decodeBootstrap(signedList.body());
        EXPECT_TRUE(decoded) << decoded.error().message;
        if (decoded) list = *decoded;
        api.setProfile(test::profileNodesFrom({one, two}, kPersonal), signedList.channelCA);
        token = api.signIn("user@example.com");
        nodes = test::startProviderNodes(api, {{"one", {"guest-one", kPersonal}}, {"two", {"guest-two", kPersonal}}},
                                         work.path());
    }

    Channel trial() const { return *trialCenterChannel(list); }

    std::vector<pid_t> farHosts() const {
        std::vector<pid_t> out;
        for (const auto& n : nodes)
            if (n) out.push_back(n->pid());
        return out;
    }

    void expectNothingLeft() const {
        EXPECT_EQ(test::ownChildren(farHosts()), std::vector<pid_t>{});
        EXPECT_EQ(test::sessionFolders(tmp.path()), std::vector<std::string>{});
    }

    Result<centerSession> open(const Channel& c, const callContext& ctx = {}) const {
        return openCenterChannelSession(ctx, engine, list, c);
    }
};

void throughTheEngine() {
    World w;
    ASSERT_TRUE(w.nodes[0] && w.nodes[1]);
    ASSERT_EQ(w.list.Fingerprint, w.api.fingerprint());

    // The profile through the trial node, and its channels.
    std::vector<Channel> personal;
    {
        auto s = w.open(w.trial());
        ASSERT_TRUE(s) << s.error().message;
        auto profile = readCenterProfile({}, *s, w.list, w.token);
        ASSERT_TRUE(profile) << profile.error().message << "\n" << s->engineOutput();
        EXPECT_FALSE(profile->DeviceID.empty());
        auto channels = profile->channels(w.list);
        ASSERT_TRUE(channels) << channels.error().message;
        personal = *channels;
        ASSERT_EQ(personal.size(), 2u);
        auto seen = w.api.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].node, "one");
        EXPECT_EQ(seen[0].path, "/v1/profile");
        EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + w.token);
    }
    w.expectNothingLeft();

    // A call through the personal channel of node two goes through node two.
    {
        auto s = w.open(personal[1]);
        ASSERT_TRUE(s) << s.error().message;
        auto devices = centerRequest({}, *s, "GET", "/v1/devices", w.token, nullptr);
        ASSERT_TRUE(devices) << devices.error().message;
        EXPECT_EQ(w.api.requests().back().node, "two");
        // Several calls on one session, each on a connection of its own.
        EXPECT_TRUE(centerRequest({}, *s, "GET", "/v1/plans", w.token, nullptr));
        EXPECT_EQ(w.api.requests().back().node, "two");
    }
    w.expectNothingLeft();
    EXPECT_EQ(w.api.violations(), std::vector<std::string>{});

    // The outcomes the provider's faults give, each on a session of its own.
    const std::string devices = R"([{"id":"d1","name":"Мак","platform":"macos","last_seen_at":1,"current":false}])";
    struct Case {
        const char* name;
        std::function<void(test::FakeProvider&)> arrange;
        std::string want;
        int status = 0;
        std::string rawDevices = "";
        bool beforeTheRequest = false;  // the handshake fails, so the provider sees nothing
    } cases[] = {
        {"a wrong key", [](test::FakeProvider& p) { p.setTLS(test::FakeTLS::otherKey); }, kCenterCertificateRefused, 0, "",
         true},
        {"an expired leaf", [](test::FakeProvider& p) { p.setTLS(test::FakeTLS::expiredLeaf); },
         kCenterCertificateRefused, 0, "", true},
        {"TLS 1.2 only", [](test::FakeProvider& p) { p.setTLS(test::FakeTLS::tls12Only); }, "tls: ", 0, "", true},
        {"a redirect",
         [](test::FakeProvider& p) { p.script("GET", "/v1/profile", test::FakeReply::redirect(307, "https://1.2.3.4/")); },
         kCenterRedirectRefused},
        {"a reply over the cap",
         [](test::FakeProvider& p) { p.script("GET", "/v1/profile", test::FakeReply::sized(kCenterReplyLimit + 1)); },
         kCenterReplyTooLarge},
        {"a refusal with devices",
         [&](test::FakeProvider& p) {
             p.script("GET", "/v1/profile",
                      test::FakeReply::json(403, R"({"error":"device_limit","devices":)" + devices + "}"));
         },
         "центр: device_limit (403)", 403, devices},
        {"a non-JSON refusal",
         [](test::FakeProvider& p) { p.script("GET", "/v1/profile", test::FakeReply::json(502, "Bad Gateway")); },
         "центр:  (502)", 502},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w.api.clearLog();
        c.arrange(w.api);
        {
            auto s = w.open(w.trial());
            ASSERT_TRUE(s) << s.error().message;
            auto r = readCenterProfile({}, *s, w.list, w.token);
            ASSERT_FALSE(r);
            if (c.want.back() == ' ')
                EXPECT_EQ(r.error().message.rfind(c.want, 0), 0u) << r.error().message;
            else
                EXPECT_EQ(r.error().message, c.want);
            const centerAPIError* refusal = findCenterAPIError(r.error());
            EXPECT_EQ(refusal != nullptr, c.status != 0);
            if (refusal) {
                EXPECT_EQ(refusal->Status, c.status);
                EXPECT_EQ(refusal->Devices, c.rawDevices);
            }
            if (c.beforeTheRequest) {
                EXPECT_TRUE(w.api.requests().empty()) << "the token left before the key was judged";
            }
        }
        w.api.setTLS(test::FakeTLS::pinned);
        w.api.clearScripts();
        w.expectNothingLeft();
    }

    // Cancelled in the middle of a call: the call ends at once, the engine with it.
    {
        auto slow = test::FakeReply::json(200, "{}");
        slow.delay = milliseconds(20000);
        w.api.script("GET", "/v1/plans", slow);
        w.api.clearLog();
        std::stop_source stop;
        callContext ctx;
        ctx.stop = stop.get_token();
        auto s = w.open(w.trial(), ctx);
        ASSERT_TRUE(s) << s.error().message;
        std::thread canceller([&] {
            w.api.waitRequests(1, milliseconds(10000));
            stop.request_stop();
        });
        auto started = steadyNow();
        auto r = centerRequest(ctx, *s, "GET", "/v1/plans", w.token, nullptr);
        canceller.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, kCanceled);
        EXPECT_LT(steadyNow() - started, std::chrono::seconds(10));
        EXPECT_TRUE(test::eventually([&] { return s->done(); }, milliseconds(5000)));
        w.api.clearScripts();
    }
    w.expectNothingLeft();

    // Without the test relay the engine cannot carry the channel: an honest failure.
    unsetenv("NETCORE_TEST_RELAY");
    {
        w.api.clearLog();
        auto s = w.open(w.trial());
        ASSERT_TRUE(s) << s.error().message;
        auto r = readCenterProfile({}, *s, w.list, w.token);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, kSocksNoAPI);
        EXPECT_TRUE(w.api.requests().empty());
    }
    w.expectNothingLeft();
}

TEST(CenterSessionThroughNodes, CallsFaultsCancellationAndCleanUp) {
    VELOR_REQUIRE_NETNS();
    // The simulated Mac names en0 as the uplink the engine binds its channel to.
    test::processSimRoot();
    EXPECT_EQ(test::runInNetns(throughTheEngine, 240), 0);
}

}  // namespace
}  // namespace velor
