// Account events and diagnostics as they run for real, in a network namespace
// of the test's own: the user helper (test build) as user 501 beside the real
// system service, signed in by mail, its own private engine on the active
// personal channel carrying the event stream and the diagnostics uploads to
// the fake provider behind node "de".
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/account/signed_in_run.h"
#include "tests/support/netns.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/provider_network.h"
#include "tests/support/service_harness.h"
#include "tests/support/user_helper_harness.h"

namespace velor {
namespace {

using std::chrono::seconds;

constexpr const char* kEmail = "events@example.com";

void eventsAndDiagnosticsThroughThePersonalChannel() {
    test::SignedInRun run;
    ASSERT_TRUE(run.signIn(kEmail));
    test::ProviderNetwork& net = run.net;
    test::UserHelperHarness& user = run.user;
    auto why = [&] { return run.why(); };

    // Signing in sent the installation identity along.
    const std::string identity = test::readFile(user.stateDir() + "/diagnostic-installation-id");
    ASSERT_EQ(identity.size(), 33u) << identity;
    auto request = net.api.requestsTo("/v1/auth/request").at(0);
    EXPECT_EQ(nlohmann::json::parse(request.body).value("installation_id", ""), identity.substr(0, 32));

    // The stream opens through the personal node as plain HTTP; an event raises the revision.
    ASSERT_TRUE(net.api.waitEventStreams(1, std::chrono::milliseconds(60000))) << why();
    auto streams = net.api.requestsTo("/v1/events");
    ASSERT_FALSE(streams.empty());
    EXPECT_EQ(streams[0].node, "de");
    EXPECT_FALSE(streams[0].tls);
    auto revision = [&] { return user.accountStatus().value("revision", uint64_t{0}); };
    ASSERT_TRUE(test::within(seconds(20), [&] {
        net.api.pushEvent("account");
        return revision() >= 1;
    })) << why();

    // Twenty recorded actions are urgent: one batch reaches the provider as the account.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(user.post("/diagnostics/action", {{"action", "plans_open"}}).status, 200);
    ASSERT_TRUE(test::within(seconds(60), [&] { return !net.api.diagnosticBatches().empty(); })) << why();
    auto batch = net.api.diagnosticBatches()[0];
    EXPECT_EQ(batch.value("installation_id", ""), identity.substr(0, 32));
    EXPECT_EQ(batch.value("hardware_fingerprint", "").rfind("mac1:", 0), 0u) << batch.dump();
    EXPECT_EQ(batch.value("os", ""), "14.5");
    ASSERT_EQ(batch["events"].size(), 20u) << batch.dump();
    EXPECT_EQ(batch["events"][0].value("kind", ""), "action");
    EXPECT_EQ(batch["events"][0].value("code", ""), "plans_open");
    const std::string token = net.api.liveTokens().at(0);
    bool uploaded = false;
    for (const auto& r : net.api.requestsTo("/v1/events")) {
        if (r.method != "POST") continue;
        uploaded = true;
        EXPECT_TRUE(r.tls);
        EXPECT_EQ(r.node, "de");
        EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
    }
    EXPECT_TRUE(uploaded);

    // A revoked device: inactive, the stream ends and opens again after its back-off.
    net.api.modifyAccount(kEmail, [](test::FakeAccount& a) { a.active = false; });
    size_t before = 0;
    for (const auto& r : net.api.requestsTo("/v1/events"))
        if (r.method == "GET") ++before;
    net.api.pushEvent("revoked");
    ASSERT_TRUE(test::within(seconds(20), [&] { return !user.accountStatus().value("active", true); })) << why();
    ASSERT_TRUE(test::within(seconds(60), [&] {
        size_t n = 0;
        for (const auto& r : net.api.requestsTo("/v1/events"))
            if (r.method == "GET") ++n;
        return n > before;
    })) << why();

    EXPECT_EQ(net.api.violations(), std::vector<std::string>{});
    EXPECT_EQ(user.stop(), 0) << why();
}

TEST(AccountEventsThroughNodes, EventsRevokedAndDiagnosticsUploads) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns(eventsAndDiagnosticsThroughThePersonalChannel, 240), 0);
}

}  // namespace
}  // namespace velor
