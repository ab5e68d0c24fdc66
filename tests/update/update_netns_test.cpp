// The update service as it runs for real, in a network namespace of the test's
// own: a user helper signed in against the fake provider asks for the update
// permission and reports through the system service's relay (test build,
// engine in test-relay mode, test nodes on far hosts whose loopback API leads to
// the provider), and serves the permission's feed on the loopback endpoint.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/http_client.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/provider_network.h"
#include "tests/support/release_maker.h"
#include "tests/support/service_harness.h"
#include "tests/support/user_helper_harness.h"

namespace velor {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

void prepareFeedAndReports() {
    test::ProviderNetwork net;  // nodes "trial" and "de"; the profile names "de" first
    ASSERT_TRUE(net.ready()) << net.nodeOutput();
    test::ServiceHarness svc(test::relayServiceOptions());
    ASSERT_TRUE(svc.running()) << svc.stderrText();
    test::UserHelperHarness::Options o;
    o.bundled = net.signedList();
    test::UserHelperHarness user(svc, o);

    // The permission and the reports' policy share a revision: the awareness
    // report at start may be answered before the permission is asked for.
    test::Release release = test::sampleRelease();
    release.revision = "2";
    net.api.setRelease(release);
    const json policy = {{"schema", 1},      {"revision", "2"},    {"target_build", 13},
                         {"required", true}, {"version", "0.1.8"}, {"notice", "Обновление готово"},
                         {"paused", false},  {"configured", true}};
    net.api.scriptPolicies({policy});

    // Signed in before the start: the service holds the account's token.
    const std::string token = net.api.signIn("user@example.com");
    auto stored = svc.command(user.uid(), json{{"op", "credential_write"}, {"index", 0}, {"token", token}, {"fresh_login", true}});
    ASSERT_TRUE(stored.reply.value("ok", false)) << stored.raw;
    ASSERT_TRUE(user.start()) << user.output();
    auto why = [&] { return user.output() + "\n" + user.journals() + "\n" + net.nodeOutput(); };

    // 1. The permission, once the account's profile has given the service an active channel.
    test::HelperReply prepared;
    test::within(milliseconds(60000), [&] {
        prepared = user.request("POST", "/updates/prepare?manual=0");
        return prepared.status == 200;
    });
    ASSERT_EQ(prepared.status, 200) << prepared.raw << why();
    auto reply = prepared.json();
    EXPECT_EQ(reply["decision"], "offer");
    EXPECT_EQ(reply["feed_url"], "http://127.0.0.1:40483/appcast.xml");
    EXPECT_EQ(reply["target_build"], 13);
    const std::string capability = reply.value("capability", "");
    ASSERT_EQ(capability.size(), 64u);
    auto checks = net.api.requestsTo("/v1/app-updates/macos");
    ASSERT_FALSE(checks.empty());
    EXPECT_EQ(checks.back().query, "build=12&arch=arm64&helper_protocol=10");
    EXPECT_EQ(checks.back().header("Authorization"), "Bearer " + token);
    EXPECT_EQ(checks.back().node, "de") << "through the profile's first node, the current one";

    // 2. The feed, byte for byte, with the capability, as the user's application asks.
    int fd = test::connectTCPAs(user.uid(), 40483);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::sendAll(fd, "GET /appcast.xml HTTP/1.1\r\nHost: 127.0.0.1:40483\r\nX-Velor-Update-Session: " +
                                      capability + "\r\nConnection: close\r\n\r\n"));
    auto feed = test::readReply(fd);
    ::close(fd);
    ASSERT_TRUE(feed);
    EXPECT_EQ(feed->status, 200);
    EXPECT_EQ(feed->body, test::signedReleaseFeed(release));

    // 3. Reports reach the provider and its policy shows in the status. The
    // application's report sends one at once; one already in flight holds it
    // back, so it is posted again until the policy shows.
    const std::string downloading = R"({"phase":"downloading","target_build":13,"progress":40,"failure_code":""})";
    json status;
    bool shown = test::within(milliseconds(60000), [&] {
        if (user.request("POST", "/updates/report", downloading).status != 200) return false;
        auto s = user.get("/updates/status");
        if (s.status != 200) return false;
        status = json::parse(s.body);
        bool sawDownloading = false;
        for (const auto& r : net.api.updateReports()) sawDownloading = sawDownloading || r.value("phase", "") == "downloading";
        return status.value("notice", "") == "Обновление готово" && sawDownloading;
    });
    ASSERT_TRUE(shown) << status.dump() << why();
    EXPECT_EQ(status["target_build"], 13);
    EXPECT_EQ(status["version"], "0.1.8");
    EXPECT_EQ(status["required"], true);
    EXPECT_EQ(status["error"], "");
    EXPECT_NE(status["last_checked_at"], 0);

    auto reports = net.api.updateReports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0]["sequence"], 1);
    EXPECT_EQ(reports[0]["phase"], "running") << "an instance's first report";
    EXPECT_EQ(reports[0]["platform"], "macos");
    EXPECT_EQ(reports[0]["build"], 12);
    EXPECT_EQ(reports[0]["version"], "0.1.7");
    EXPECT_EQ(reports[0]["instance_id"].get<std::string>().size(), 32u);
    for (const auto& r : net.api.requestsTo("/v1/app-updates/report")) {
        EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
        EXPECT_EQ(r.node, "de");
    }

    EXPECT_EQ(net.api.violations(), std::vector<std::string>{});
    EXPECT_EQ(user.stop(), 0) << why();
}

TEST(UpdateServiceThroughTheRelay, PermissionFeedAndReports) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns(prepareFeedAndReports, 240), 0);
}

// A report the provider keeps waiting does not hold up the user helper's end:
// SIGTERM ends it with status 0 while the report is still under way.
void stopWithAReportInFlight() {
    test::ProviderNetwork net;
    ASSERT_TRUE(net.ready()) << net.nodeOutput();
    test::ServiceHarness svc(test::relayServiceOptions());
    ASSERT_TRUE(svc.running()) << svc.stderrText();
    test::UserHelperHarness::Options o;
    o.bundled = net.signedList();
    test::UserHelperHarness user(svc, o);
    test::FakeReply never = test::FakeReply::json(200, "{}");
    never.delay = std::chrono::minutes(2);  // past the harness's ten seconds before it kills
    net.api.script("POST", "/v1/app-updates/report", never);

    const std::string token = net.api.signIn("user@example.com");
    auto stored = svc.command(user.uid(), json{{"op", "credential_write"}, {"index", 0}, {"token", token}, {"fresh_login", true}});
    ASSERT_TRUE(stored.reply.value("ok", false)) << stored.raw;
    ASSERT_TRUE(user.start()) << user.output();
    auto why = [&] { return user.output() + "\n" + user.journals() + "\n" + net.nodeOutput(); };
    // The awareness loop's first report, once the profile gives the service a route.
    ASSERT_TRUE(test::within(milliseconds(60000), [&] { return !net.api.requestsTo("/v1/app-updates/report").empty(); }))
        << why();
    EXPECT_EQ(user.stop(), 0) << "ended by SIGTERM, not killed" << why();
}

TEST(UpdateServiceThroughTheRelay, AStopDoesNotWaitForAReportInFlight) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns(stopWithAReportInFlight, 240), 0);
}

}  // namespace
}  // namespace velor
