// The service's side of the account as it runs for real, in a network namespace
// of the test's own: the service (test build, engine in test-relay mode) relays
// calls and installs the profile through private engines to test nodes on far
// hosts, whose loopback API leads to the fake provider, so the provider's log
// says which node carried each call.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helper/account/center_relay.h"
#include "tests/account/session_support.h"
#include "tests/support/bootstrap_maker.h"
#include "tests/support/fake_provider.h"
#include "tests/support/far_node.h"
#include "tests/support/netns.h"
#include "tests/support/paths.h"
#include "tests/support/range_host.h"
#include "tests/support/service_harness.h"

namespace velor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;

constexpr uid_t kUser = 501;
constexpr const char* kPersonal = "personal-password";

void relayAndInstall() {
    test::TempDir work, tmp;
    ::chmod(work.path().c_str(), 0755);
    test::TestCA ca;
    test::FakeProvider api{test::farProvider({"trial", "de"})};
    test::TestBootstrapNode trialNode, deNode;
    trialNode.nodeID = "trial";
    trialNode.address = test::farNodeAddress(0);
    trialNode.guestPassword = "guest-trial";
    deNode.nodeID = "de";
    deNode.address = test::farNodeAddress(1);
    test::TestBootstrap signedList;
    signedList.channelCA = ca.certPEM();
    signedList.fingerprint = api.fingerprint();
    signedList.nodes = {trialNode};
    const json envelope = json::parse(test::bootstrapEnvelope(test::makeBootstrap(signedList)));
    // The profile names the other node first, so that the two routes differ.
    api.setProfile(test::profileNodesFrom({deNode, trialNode}, kPersonal), ca.certPEM());
    const std::string token = api.signIn("user@example.com");

    auto nodes = test::startProviderNodes(api, {{"trial", {"guest-trial", kPersonal}}, {"de", {kPersonal}}}, work.path());
    ASSERT_TRUE(nodes[0] && nodes[1]);

    test::ServiceHarness::Options opts;
    opts.start = false;
    test::ServiceHarness svc(opts);
    const std::string engine = svc.path("/Library/PrivilegedHelperTools/Velor/netcore");
    if (!fs::exists(engine)) fs::create_symlink(test::binDir() + "/netcore", engine);
    svc.setConsoleOwner(kUser);
    // The service hands its environment to the engines it starts; its sessions' folders go to tmp.
    std::map<std::string, std::string> env;
    for (const auto& kv : svc.environment()) env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    env["NETCORE_TEST_RELAY"] = "1";
    env["TMPDIR"] = tmp.path();
    auto service = test::Spawned::start(svc.serviceArgs(), env, work / "service.txt");
    ASSERT_TRUE(service) << service.error().message;
    ASSERT_TRUE(test::eventually([&] { return fs::exists(svc.socketPath()); }, milliseconds(10000))) << (*service)->output();
    auto why = [&] { return (*service)->output() + "\n" + test::readFile(work / "node-trial.txt"); };

    auto relay = [&](const std::string& method, const std::string& path) {
        return svc.command(kUser, json{{"op", "center_api"},
                                       {"index", 0},
                                       {"token", token},
                                       {"bootstrap", envelope},
                                       {"api", {{"method", method}, {"path", path}}}});
    };

    // A fresh sign-in: the cache is pending, and the profile read goes through the trial node.
    auto signIn = svc.command(kUser, json{{"op", "credential_write"}, {"index", 0}, {"token", token}, {"fresh_login", true}});
    ASSERT_TRUE(signIn.reply.value("ok", false)) << signIn.raw;
    EXPECT_EQ(relay("POST", "/v1/auth/request").reply.value("error", ""), "операция API недоступна через этот канал");
    auto profile = relay("GET", "/v1/profile");
    ASSERT_TRUE(profile.reply.value("ok", false)) << profile.raw << why();
    EXPECT_EQ(profile.reply["api"]["status"], 200);
    EXPECT_FALSE(profile.reply["api"]["data"].value("device_id", "").empty()) << profile.raw;
    ASSERT_FALSE(api.requests().empty());
    EXPECT_EQ(api.requests().back().node, "trial");
    EXPECT_EQ(api.requests().back().header("Authorization"), "Bearer " + token);

    // Now current: calls leave through the profile's first node.
    auto devices = relay("GET", "/v1/devices");
    ASSERT_TRUE(devices.reply.value("ok", false)) << devices.raw << why();
    EXPECT_EQ(api.requests().back().node, "de");
    EXPECT_EQ(api.requests().back().path, "/v1/devices");

    // A provider refusal comes back as a reply with its status.
    api.script("GET", "/v1/plans",
               test::FakeReply::json(409, R"({"error":"device_limit","devices":[{"id":"d1","name":"Мак"}]})"), 1);
    auto refused = relay("GET", "/v1/plans");
    ASSERT_TRUE(refused.reply.value("ok", false)) << refused.raw;
    EXPECT_EQ(refused.reply["api"]["status"], 409);
    EXPECT_EQ(refused.reply["api"]["data"].dump(), R"({"devices":[{"id":"d1","name":"Мак"}],"error":"device_limit"})");

    // The installation reads the profile through the current node; the active
    // index follows the cache when the profile's order changes.
    api.setProfile(test::profileNodesFrom({trialNode, deNode}, kPersonal), ca.certPEM());
    api.clearLog();
    auto installed = svc.command(kUser, json{{"op", "profile"}, {"index", 0}, {"token", token}, {"bootstrap", envelope}});
    ASSERT_TRUE(installed.reply.value("ok", false)) << installed.raw << why();
    EXPECT_EQ(installed.reply.value("active", -1), 1);
    ASSERT_EQ(installed.reply["channels"].size(), 2u);
    EXPECT_EQ(installed.reply["channels"][1].value("id", ""), "center-de-main");
    EXPECT_FALSE(installed.reply["channels"][1].contains("password")) << "credential-free copies";
    ASSERT_EQ(api.requests().size(), 1u);
    EXPECT_EQ(api.requests()[0].node, "de");
    EXPECT_EQ(test::readFile(svc.stateDir() + "/owner.json"), "{\"uid\":501}");
    EXPECT_EQ(json::parse(test::readFile(svc.stateDir() + "/bootstrap.json")), envelope);
    struct stat st{};
    ASSERT_EQ(::stat((svc.stateDir() + "/bootstrap.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A start whose route cannot be stored still answers that the engine runs.
    const std::string credential = svc.stateDir() + "/credentials/501.token";
    ::chmod(credential.c_str(), 0644);
    auto start = svc.command(kUser, json{{"op", "start"}, {"index", 1}, {"secret", std::string(48, 'a')}});
    EXPECT_TRUE(start.reply.value("ok", false)) << start.raw << why();
    EXPECT_TRUE(start.reply.value("running", false));
    EXPECT_EQ(start.reply.value("active", -1), 1);
    EXPECT_TRUE(svc.journalShows("daemon", {"маршрут_не_сохранён", "неверные права файла входа"}));
    EXPECT_FALSE(fs::exists(svc.stateDir() + "/credentials/501.center-route")) << "the unsaved route is removed";
    auto stop = svc.commandOp(kUser, "stop");
    EXPECT_TRUE(stop.reply.value("ok", false)) << stop.raw;

    EXPECT_EQ(api.violations(), std::vector<std::string>{});
    EXPECT_EQ(test::sessionFolders(tmp.path()), std::vector<std::string>{}) << "every session was closed";
    EXPECT_EQ((*service)->terminate(), 0) << (*service)->output();
}

TEST(ServiceAccountThroughNodes, RelayedCallsAndTheProfileInstallation) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns(relayAndInstall, 240), 0);
}

}  // namespace
}  // namespace velor
